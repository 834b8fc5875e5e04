"""Records keyboard and mouse actions for replay as a computer-agent skill.

Run from the node host's working folder:
    python services/hybrid_computer_service/pathwick_recorder.py

Every key press and release, mouse button press ("clicked") and release
("unclicked") and scroll is recorded with its time. F9 adds a screenshot step.
F10 ends the recording: the steps are written to vdrive/recording.json (a JSON
list, replaced in one step) and the recorder exits with status 0. SIGTERM or
SIGINT cancel the recording without writing it (status 1); a missing input
library or display ends it with status 2 and a message on standard error.

Key names are those the replay library knows; keys whose name would need a
quote or a backslash in the replay script are left out of the recording.

The interpreter that runs this need not be the system's: the first "python" on
the search path may be a separately installed one that cannot see the
system's packages. The input library is then looked for in the system's
package folder, appended at the end of the search list (so the interpreter's
own packages still win), and failing that the system's interpreter is run
instead.
"""
import json
import os
import signal
import sys
import threading
import time

RECORDING_PATH = os.path.join("vdrive", "recording.json")
STOP_KEY = "Key.f10"
SCREENSHOT_KEY = "Key.f9"
SYSTEM_PACKAGES = "/usr/lib/python3/dist-packages"
SYSTEM_PYTHON = "/usr/bin/python3"
_REEXEC_MARK = "PATHWICK_RECORDER_SYSTEM_PYTHON"

# Special keys whose input-library name differs from the replay library's.
KEY_NAMES = {
    "page_up": "pageup", "page_down": "pagedown", "caps_lock": "capslock",
    "num_lock": "numlock", "scroll_lock": "scrolllock", "print_screen": "printscreen",
    "shift_l": "shiftleft", "shift_r": "shiftright", "cmd_l": "winleft", "cmd_r": "winright",
    "alt_gr": "altright", "menu": "apps", "media_play_pause": "playpause",
    "media_volume_mute": "volumemute", "media_volume_down": "volumedown",
    "media_volume_up": "volumeup", "media_previous": "prevtrack", "media_next": "nexttrack",
}
UNWRITABLE = ("'", '"', "\\")


def fail(message, status=2):
    sys.stderr.write("pathwick_recorder: " + message + "\n")
    sys.stderr.flush()
    os._exit(status)


def import_input_library():
    problem = None
    for attempt in range(2):
        try:
            from pynput import keyboard, mouse
            return keyboard, mouse
        except Exception as exc:  # ImportError, or no display for its backend
            problem = exc
        if attempt == 0 and os.path.isdir(SYSTEM_PACKAGES) and SYSTEM_PACKAGES not in sys.path:
            sys.path.append(SYSTEM_PACKAGES)
    if not os.environ.get("DISPLAY"):
        fail("no display to record from (DISPLAY is not set): %s" % problem)
    if (os.path.exists(SYSTEM_PYTHON) and not os.environ.get(_REEXEC_MARK)
            and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON)):
        os.environ[_REEXEC_MARK] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    fail("the input library pynput cannot be loaded by %s (%s); install the system "
         "package python3-pynput" % (sys.executable, problem))


class Recorder:
    def __init__(self, keyboard):
        self._keyboard = keyboard
        self._steps = []
        self._lock = threading.Lock()

    def _add(self, action, **members):
        step = {"action": action}
        step.update(members)
        step["_time"] = time.time()
        with self._lock:
            self._steps.append(step)

    def key_name(self, key):
        if isinstance(key, self._keyboard.Key):
            return "Key." + KEY_NAMES.get(key.name, key.name)
        char = getattr(key, "char", None)
        if not char:
            return None  # no character (for example a key typed by code point)
        if len(char) == 1 and 1 <= ord(char) <= 26:
            char = chr(ord(char) + 96)  # Ctrl held: the letter, not its control code
        if any(c in char for c in UNWRITABLE) or any(ord(c) < 32 or ord(c) == 127 for c in char):
            return None
        return char

    def on_press(self, key):
        name = self.key_name(key)
        if name == STOP_KEY:
            self.finish()
        elif name == SCREENSHOT_KEY:
            self._add("screenshot")
        elif name:
            self._add("pressed_key", key=name)

    def on_release(self, key):
        name = self.key_name(key)
        if name and name not in (STOP_KEY, SCREENSHOT_KEY):
            self._add("released_key", key=name)

    def on_click(self, x, y, button, pressed):
        self._add("clicked" if pressed else "unclicked", x=int(x), y=int(y), button=str(button))

    def on_scroll(self, x, y, dx, dy):
        self._add("scroll", x=int(x), y=int(y), horizontal_direction=int(dx), vertical_direction=int(dy))

    def finish(self):
        with self._lock:
            steps = list(self._steps)
        try:
            os.makedirs(os.path.dirname(RECORDING_PATH), exist_ok=True)
            # A new file (never a link planted at its name), renamed over the
            # recording, which replaces a link there rather than writing through it.
            temp = RECORDING_PATH + ".tmp-%d-%s" % (os.getpid(), os.urandom(4).hex())
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(steps, f, indent=2)
                os.replace(temp, RECORDING_PATH)
            except BaseException:
                try:
                    os.unlink(temp)
                except OSError:
                    pass
                raise
        except OSError as exc:
            fail("cannot write %s: %s" % (RECORDING_PATH, exc), 1)
        print("Recording saved: %d steps in %s" % (len(steps), RECORDING_PATH), flush=True)
        # Stopping the listeners can hang with some X servers; the process ends here.
        os._exit(0)


def main():
    keyboard, mouse = import_input_library()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: fail("recording cancelled", 1))
    recorder = Recorder(keyboard)
    try:
        keys = keyboard.Listener(on_press=recorder.on_press, on_release=recorder.on_release)
        pointer = mouse.Listener(on_click=recorder.on_click, on_scroll=recorder.on_scroll)
        keys.start()
        pointer.start()
        keys.wait()
        pointer.wait()
    except Exception as exc:
        fail("cannot listen to the keyboard and mouse: %s" % exc)
    print("Recording... press F9 for a screenshot step, F10 to stop.", flush=True)
    ready = os.environ.get("PATHWICK_READY_FILE")  # lets tests start typing only now
    if ready:
        open(ready, "w").close()
    while keys.is_alive() and pointer.is_alive():
        time.sleep(0.2)
    fail("the keyboard or mouse listener stopped", 1)


if __name__ == "__main__":
    main()
