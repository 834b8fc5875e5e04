// Computer-agent page: record, save, list and trigger skills through the skill routes.
"use strict";

function busy(button, on) {
  button.disabled = on;
  button.classList.toggle("busy", on);
}

async function loadSkills() {
  const box = document.getElementById("skills");
  const result = await fetchJson("/api/computer_agent/skills");
  box.replaceChildren();
  if (!result.ok) {
    box.appendChild(el("p", { class: "notice" }, failureText(result)));
    return;
  }
  const skills = (result.data && Array.isArray(result.data.skills)) ? result.data.skills : [];
  if (!skills.length) {
    box.appendChild(el("p", { class: "muted" }, "No skills saved yet. Record one and save it."));
    return;
  }
  const body = el("tbody", {});
  for (const s of skills) {
    const run = el("button", { class: "small", type: "button" }, "Run");
    run.addEventListener("click", () => triggerSkill(s, run));
    body.appendChild(el("tr", {},
      el("td", {}, el("strong", {}, asText(s.name)), el("div", { class: "muted" }, s.description || "")),
      el("td", { class: "mono" }, asText(s.date_created)),
      el("td", { class: "mono" }, asText(s.script_file)),
      el("td", {}, run)));
  }
  box.appendChild(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Skill"), el("th", {}, "Created"), el("th", {}, "Script"), el("th", {}, ""))),
    body));
}

async function triggerSkill(skill, button) {
  busy(button, true);
  const result = await fetchJson("/api/computer_agent/trigger/" + encodeURIComponent(skill.id), { method: "POST" });
  busy(button, false);
  if (result.ok) setStatus("skills-status", (result.data && result.data.message) || "Skill started", "ok");
  else setStatus("skills-status", failureText(result), "error");
}

function elapsedText(seconds) {
  const m = Math.floor(seconds / 60), s = seconds % 60;
  return m + ":" + String(s).padStart(2, "0");
}

// Shows that a recording runs and for how long, until it ends. `since` is
// when it began, in this browser's clock.
let recordingTimer = null;
function showRecording(since) {
  const button = document.getElementById("record-button");
  busy(button, true);
  clearInterval(recordingTimer);
  const tick = () => {
    const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
    setStatus("record-status", "● Recording " + elapsedText(seconds) + " — press F9 for a screenshot step, F10 to end the recording.");
  };
  tick();
  recordingTimer = setInterval(tick, 1000);
}

function recordingEnded() {
  clearInterval(recordingTimer);
  recordingTimer = null;
  busy(document.getElementById("record-button"), false);
}

async function record() {
  showRecording(Date.now());
  const result = await fetchJson("/api/computer_agent/record", { method: "POST" });
  recordingEnded();
  if (result.ok) setStatus("record-status", (result.data && result.data.message) || "Recorded", "ok");
  else setStatus("record-status", failureText(result), "error");
}

// A recording started before this page was opened (or from another tab).
async function watchRunningRecording() {
  const result = await fetchJson("/api/computer_agent/recording");
  if (!result.ok || !result.data || !result.data.recording) return;
  showRecording(Date.now() - 1000 * (result.data.elapsed_seconds || 0));
  const wait = async () => {
    const again = await fetchJson("/api/computer_agent/recording");
    if (again.ok && again.data && again.data.recording) { setTimeout(wait, 2000); return; }
    recordingEnded();
    setStatus("record-status", "The recording has ended.", "ok");
  };
  setTimeout(wait, 2000);
}

async function save(event) {
  event.preventDefault();
  const button = document.getElementById("save-button");
  const body = {
    name: document.getElementById("skill-name").value.trim(),
    script_file: document.getElementById("skill-script").value.trim(),
  };
  const description = document.getElementById("skill-description").value.trim();
  if (description) body.description = description;
  busy(button, true);
  const result = await fetchJson("/api/computer_agent/save_skill", { method: "POST", body });
  busy(button, false);
  if (result.ok) {
    setStatus("save-status", ((result.data && result.data.message) || "Saved") + " (" + asText(result.data && result.data.skill_id) + ")", "ok");
    document.getElementById("save-form").reset();
    loadSkills();
  } else {
    setStatus("save-status", failureText(result), "error");
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("record-button").addEventListener("click", record);
  document.getElementById("save-form").addEventListener("submit", save);
  document.getElementById("refresh-button").addEventListener("click", loadSkills);
  loadSkills();
  watchRunningRecording();
});
