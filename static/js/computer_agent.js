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
    box.appendChild(el("p", { class: "notice" }, unavailableText(result, "The skill library")));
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
  else setStatus("skills-status", unavailableText(result, "Running skills"), "error");
}

async function record() {
  const button = document.getElementById("record-button");
  busy(button, true);
  setStatus("record-status", "Recording… finish the recording to continue.");
  const result = await fetchJson("/api/computer_agent/record", { method: "POST" });
  busy(button, false);
  if (result.ok) setStatus("record-status", (result.data && result.data.message) || "Recorded", "ok");
  else setStatus("record-status", unavailableText(result, "Recording"), "error");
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
    setStatus("save-status", unavailableText(result, "Saving skills"), "error");
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("record-button").addEventListener("click", record);
  document.getElementById("save-form").addEventListener("submit", save);
  document.getElementById("refresh-button").addEventListener("click", loadSkills);
  loadSkills();
});
