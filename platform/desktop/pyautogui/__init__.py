"""Desktop automation for replay scripts on machines without PyAutoGUI.

The node host puts this package on a replay's search path only when the
interpreter that runs the replay finds no PyAutoGUI of its own, so a real one
is always preferred. It offers PyAutoGUI's names and arguments for what replay
scripts and their authors use: moveTo, move/moveRel, position, size, onScreen,
mouseDown, mouseUp, click, scroll, vscroll, hscroll, keyDown, keyUp, press,
hotkey, write/typewrite, screenshot, sleep, and the PAUSE and FAILSAFE
settings with FailSafeException.

It drives an X server through the XTest extension (Debian's python3-xlib);
screenshots are Pillow images (python3-pil). The display is opened when the
module is imported, so a replay without one fails at once, before its first
pause, with PyAutoGUIException.

Vertical scroll amounts are in hundredths of a wheel step: the recorder writes
a recorded step of the wheel as scroll(100) or scroll(-100), which this module
replays as one step (any other non-zero amount as at least one). Horizontal
amounts are whole steps, as recorded.

A screenshot's save() replaces the file through a new temporary file and a
rename, so that a link planted at the target is replaced, never followed.
"""
import os
import sys
import time

__all__ = [
    "PAUSE", "FAILSAFE", "FAILSAFE_POINTS", "MINIMUM_DURATION", "KEYBOARD_KEYS", "PyAutoGUIException",
    "FailSafeException", "size", "position", "onScreen", "moveTo", "move", "moveRel", "mouseDown",
    "mouseUp", "click", "scroll", "vscroll", "hscroll", "keyDown", "keyUp", "press", "hotkey", "write",
    "typewrite", "screenshot", "sleep",
]

# Debian's packages, for an interpreter that does not look there itself. They go
# last, so that the interpreter's own packages still win.
_SYSTEM_PACKAGES = "/usr/lib/python3/dist-packages"


def _import_system(name):
    import importlib
    try:
        return importlib.import_module(name)
    except ImportError:
        if os.path.isdir(_SYSTEM_PACKAGES) and _SYSTEM_PACKAGES not in sys.path:
            sys.path.append(_SYSTEM_PACKAGES)
        return importlib.import_module(name)


class PyAutoGUIException(Exception):
    """The desktop cannot be driven (no display, no XTest, an unknown key or button)."""


class FailSafeException(PyAutoGUIException):
    """The pointer sat in a corner of the screen: the person asked the replay to stop."""


PAUSE = 0.1  # seconds slept after each call, as PyAutoGUI does
FAILSAFE = True  # a pointer moved into a corner stops the next call
MINIMUM_DURATION = 0.1  # shorter moves are made in one step

try:
    _display_module = _import_system("Xlib.display")
    _X = _import_system("Xlib.X")
    _XK = _import_system("Xlib.XK")
    _xtest = _import_system("Xlib.ext.xtest")
except ImportError as exc:
    raise PyAutoGUIException("the X library python3-xlib cannot be loaded by %s (%s); install the system "
                             "package python3-xlib" % (sys.executable, exc)) from None

if not os.environ.get("DISPLAY"):
    raise PyAutoGUIException("no display to drive: DISPLAY is not set")
try:
    _display = _display_module.Display()
except Exception as exc:  # Xlib raises its own errors for a display it cannot open
    raise PyAutoGUIException("cannot open the display %s: %s" % (os.environ.get("DISPLAY"), exc)) from None
if not _display.has_extension("XTEST"):
    raise PyAutoGUIException("the display %s has no XTest extension to send input with" % os.environ.get("DISPLAY"))
_root = _display.screen().root


def size():
    """The screen's width and height in pixels."""
    screen = _display.screen()
    return screen.width_in_pixels, screen.height_in_pixels


def position():
    """Where the pointer is now."""
    pointer = _root.query_pointer()
    return pointer.root_x, pointer.root_y


def onScreen(x, y=None):
    x, y = _point(x, y, None)
    width, height = size()
    return 0 <= x < width and 0 <= y < height


def _corners():
    width, height = size()
    return [(0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)]


FAILSAFE_POINTS = _corners()


def _fail_safe_check():
    if FAILSAFE and tuple(position()) in FAILSAFE_POINTS:
        raise FailSafeException("the pointer is in a corner of the screen, which stops a replay; "
                                "set pyautogui.FAILSAFE = False to go on regardless")


def _after_call(pause):
    if pause and PAUSE > 0:
        time.sleep(PAUSE)


def _point(x, y, default_from_pointer=True):
    """(x, y) from two numbers, a pair, or None for the pointer's own coordinate."""
    if isinstance(x, (tuple, list)):
        x, y = x[0], x[1]
    if default_from_pointer and (x is None or y is None):
        here = position()
        x = here[0] if x is None else x
        y = here[1] if y is None else y
    return int(x), int(y)


def _clamped(x, y):
    width, height = size()
    return max(0, min(x, width - 1)), max(0, min(y, height - 1))


def _flush():
    _display.sync()


def _warp(x, y):
    _xtest.fake_input(_display, _X.MotionNotify, x=x, y=y)
    _flush()


def _glide(x, y, duration):
    x, y = _clamped(x, y)
    if duration and duration > MINIMUM_DURATION:
        x0, y0 = position()
        steps = max(1, int(duration * 60))
        for i in range(1, steps):
            _warp(int(x0 + (x - x0) * i / steps), int(y0 + (y - y0) * i / steps))
            time.sleep(duration / steps)
    _warp(x, y)


def moveTo(x=None, y=None, duration=0.0, tween=None, logScreenshot=False, _pause=True):
    _fail_safe_check()
    _glide(*_point(x, y), duration)
    _after_call(_pause)


def move(xOffset=None, yOffset=None, duration=0.0, tween=None, logScreenshot=False, _pause=True):
    if isinstance(xOffset, (tuple, list)):
        xOffset, yOffset = xOffset[0], xOffset[1]
    here = position()
    moveTo(here[0] + int(xOffset or 0), here[1] + int(yOffset or 0), duration, _pause=_pause)


moveRel = move

_BUTTONS = {"left": 1, "primary": 1, "middle": 2, "right": 3, "secondary": 3, 1: 1, 2: 2, 3: 3}


def _button(button):
    try:
        return _BUTTONS[button.lower() if isinstance(button, str) else button]
    except (KeyError, TypeError):
        raise PyAutoGUIException("unknown mouse button %r: use 'left', 'middle' or 'right'" % (button,)) from None


def _at(x, y):
    if x is not None or y is not None:
        _glide(*_point(x, y), 0)


def _button_event(x, y, button, event, pause):
    number = _button(button)
    _fail_safe_check()
    _at(x, y)
    _xtest.fake_input(_display, event, number)
    _flush()
    _after_call(pause)


def mouseDown(x=None, y=None, button="primary", duration=0.0, tween=None, logScreenshot=None, _pause=True):
    _button_event(x, y, button, _X.ButtonPress, _pause)


def mouseUp(x=None, y=None, button="primary", duration=0.0, tween=None, logScreenshot=None, _pause=True):
    _button_event(x, y, button, _X.ButtonRelease, _pause)


def _button_clicks(number, times):
    for _ in range(times):
        _xtest.fake_input(_display, _X.ButtonPress, number)
        _xtest.fake_input(_display, _X.ButtonRelease, number)
    _flush()


def click(x=None, y=None, clicks=1, interval=0.0, button="primary", duration=0.0, tween=None,
          logScreenshot=None, _pause=True):
    number = _button(button)
    _fail_safe_check()
    if x is not None or y is not None:
        _glide(*_point(x, y), duration)
    for i in range(int(clicks)):
        _button_clicks(number, 1)
        if interval and i + 1 < clicks:
            time.sleep(interval)
    _after_call(_pause)


def _wheel_steps(clicks):
    steps = int(round(abs(clicks) / 100.0))
    return steps if steps or not clicks else 1


def scroll(clicks, x=None, y=None, logScreenshot=None, _pause=True):
    """Turns the wheel: positive up, negative down, in hundredths of a step."""
    _fail_safe_check()
    _at(x, y)
    _button_clicks(4 if clicks > 0 else 5, _wheel_steps(clicks))
    _after_call(_pause)


vscroll = scroll


def hscroll(clicks, x=None, y=None, logScreenshot=None, _pause=True):
    """Tilts the wheel: positive right, negative left, in whole steps."""
    _fail_safe_check()
    _at(x, y)
    _button_clicks(7 if clicks > 0 else 6, int(abs(clicks)))
    _after_call(_pause)


# Key names as replay scripts write them, to X key symbol names. Single
# characters are typed as themselves.
_KEYSYMS = {
    "enter": "Return", "return": "Return", "\n": "Return", "\r": "Return", "esc": "Escape", "escape": "Escape",
    "tab": "Tab", "\t": "Tab", "backspace": "BackSpace", "space": "space", " ": "space", "delete": "Delete",
    "del": "Delete", "insert": "Insert", "home": "Home", "end": "End", "pageup": "Prior", "pgup": "Prior",
    "pagedown": "Next", "pgdn": "Next", "up": "Up", "down": "Down", "left": "Left", "right": "Right",
    "shift": "Shift_L", "shiftleft": "Shift_L", "shiftright": "Shift_R", "ctrl": "Control_L",
    "ctrlleft": "Control_L", "ctrlright": "Control_R", "alt": "Alt_L", "altleft": "Alt_L", "altright": "Alt_R",
    "option": "Alt_L", "optionleft": "Alt_L", "optionright": "Alt_R", "win": "Super_L", "winleft": "Super_L",
    "winright": "Super_R", "command": "Super_L", "cmd": "Super_L", "capslock": "Caps_Lock",
    "numlock": "Num_Lock", "scrolllock": "Scroll_Lock", "printscreen": "Print", "prtsc": "Print",
    "prtscr": "Print", "prntscrn": "Print", "print": "Print", "pause": "Pause", "apps": "Menu",
    "menu": "Menu", "clear": "Clear", "help": "Help", "playpause": "XF86AudioPlay",
    "volumemute": "XF86AudioMute", "volumedown": "XF86AudioLowerVolume", "volumeup": "XF86AudioRaiseVolume",
    "prevtrack": "XF86AudioPrev", "nexttrack": "XF86AudioNext", "stop": "XF86AudioStop",
}
_KEYSYMS.update({"f%d" % n: "F%d" % n for n in range(1, 25)})
_KEYSYMS.update({"num%d" % n: "KP_%d" % n for n in range(10)})
KEYBOARD_KEYS = sorted(set(_KEYSYMS) | {chr(c) for c in range(0x21, 0x7f)})


def _keysym(key):
    if not isinstance(key, str) or not key:
        raise PyAutoGUIException("a key is named by text, not %r" % (key,))
    name = _KEYSYMS.get(key if len(key) == 1 else key.lower())
    if name:
        keysym = _XK.string_to_keysym(name)
        if keysym:
            return keysym
    if len(key) == 1:
        code = ord(key)
        # Latin-1 characters are their own key symbols, the rest of Unicode is offset.
        return code if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF else 0x01000000 | code
    raise PyAutoGUIException("unknown key %r" % key)


_held_spare = {}  # key symbol -> keycode borrowed for it while held


def _keycode(keysym):
    """The keycode for a key symbol and whether Shift must be held for it; a
    symbol the keyboard map lacks borrows an unused keycode until released."""
    for keycode, index in _display.keysym_to_keycodes(keysym):
        if index in (0, 1):
            return keycode, index == 1
    if keysym in _held_spare:
        return _held_spare[keysym], False
    first = _display.display.info.min_keycode
    count = _display.display.info.max_keycode - first + 1
    mapping = _display.get_keyboard_mapping(first, count)
    for offset, syms in enumerate(mapping):
        keycode = first + offset
        if not any(syms) and keycode not in _held_spare.values():
            _display.change_keyboard_mapping(keycode, [(keysym,) * max(1, len(syms))])
            _flush()
            _held_spare[keysym] = keycode
            return keycode, False
    raise PyAutoGUIException("no free keycode to type the key symbol 0x%x with" % keysym)


def _release_spare(keysym):
    keycode = _held_spare.pop(keysym, None)
    if keycode is not None:
        width = len(_display.get_keyboard_mapping(keycode, 1)[0])
        _display.change_keyboard_mapping(keycode, [(0,) * max(1, width)])
        _flush()


_SHIFT = None


def _shift_keycode():
    global _SHIFT
    if _SHIFT is None:
        _SHIFT = _display.keysym_to_keycode(_XK.string_to_keysym("Shift_L"))
    return _SHIFT


def _key_event(key, down):
    keysym = _keysym(key)
    keycode, shifted = _keycode(keysym)
    if shifted and down:
        _xtest.fake_input(_display, _X.KeyPress, _shift_keycode())
    _xtest.fake_input(_display, _X.KeyPress if down else _X.KeyRelease, keycode)
    if shifted and not down:
        _xtest.fake_input(_display, _X.KeyRelease, _shift_keycode())
    _flush()
    if not down:
        _release_spare(keysym)


def keyDown(key, logScreenshot=None, _pause=True):
    _fail_safe_check()
    _key_event(key, True)
    _after_call(_pause)


def keyUp(key, logScreenshot=None, _pause=True):
    _fail_safe_check()
    _key_event(key, False)
    _after_call(_pause)


def press(keys, presses=1, interval=0.0, logScreenshot=None, _pause=True):
    """Presses and releases each key (a name or a list of names) `presses` times."""
    keys = [keys] if isinstance(keys, str) else list(keys)
    _fail_safe_check()
    for i in range(int(presses)):
        for key in keys:
            _key_event(key, True)
            _key_event(key, False)
        if interval and i + 1 < presses:
            time.sleep(interval)
    _after_call(_pause)


def hotkey(*keys, interval=0.0, logScreenshot=None, _pause=True):
    """Holds the keys down in order, then releases them in reverse order."""
    _fail_safe_check()
    for key in keys:
        _key_event(key, True)
        if interval:
            time.sleep(interval)
    for key in reversed(keys):
        _key_event(key, False)
        if interval:
            time.sleep(interval)
    _after_call(_pause)


def write(message, interval=0.0, logScreenshot=None, _pause=True):
    """Types each character (or each key name of a list) in turn."""
    _fail_safe_check()
    for key in message:
        _key_event(key, True)
        _key_event(key, False)
        if interval:
            time.sleep(interval)
    _after_call(_pause)


typewrite = write


def sleep(seconds):
    time.sleep(seconds)


_image_module = None


def _pillow():
    global _image_module
    if _image_module is None:
        try:
            _image_module = _import_system("PIL.Image")
        except ImportError as exc:
            raise PyAutoGUIException("the image library python3-pil cannot be loaded by %s (%s); install the "
                                     "system package python3-pil" % (sys.executable, exc)) from None
    return _image_module


def _replace_file(path, write):
    """Calls write(file) on a new file beside `path`, then renames it over
    `path`: a link at `path` is replaced, not written through."""
    path = os.fspath(path)
    folder = os.path.dirname(path) or "."
    for attempt in range(100):
        temp = os.path.join(folder, ".%s.tmp-%d-%d" % (os.path.basename(path), os.getpid(), attempt))
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            with os.fdopen(fd, "wb") as out:
                write(out)
            os.replace(temp, path)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
        return
    raise OSError("cannot create a temporary file beside %s" % path)


def screenshot(imageFilename=None, region=None, allScreens=False):
    """The screen (or region=(left, top, width, height)) as an RGB image."""
    image_module = _pillow()
    left, top, (width, height) = 0, 0, size()
    if region is not None:
        left, top, width, height = (int(v) for v in region)
    reply = _root.get_image(left, top, width, height, _X.ZPixmap, 0xFFFFFFFF)
    depth = _display.screen().root_depth
    bits = next((f.bits_per_pixel for f in _display.display.info.pixmap_formats if f.depth == depth), 32)
    if depth != 24 or bits != 32:
        raise PyAutoGUIException("screenshots need a 24-bit display, not depth %d with %d bits a pixel" %
                                 (depth, bits))
    data = reply.data if isinstance(reply.data, bytes) else bytes(reply.data)
    plain = image_module.frombytes("RGB", (width, height), data, "raw", "BGRX")

    class Screenshot(type(plain)):
        def save(self, fp, format=None, **params):
            if not isinstance(fp, (str, bytes, os.PathLike)):
                return super().save(fp, format=format, **params)
            if format is None:  # named by the file's extension, which a temporary name lacks
                format = image_module.registered_extensions().get(os.path.splitext(os.fsdecode(fp))[1].lower())
                if format is None:
                    raise ValueError("unknown file extension: %s" % os.fsdecode(fp))
            _replace_file(fp, lambda out: super(Screenshot, self).save(out, format=format, **params))
            return None

    image = plain.copy()
    image.__class__ = Screenshot
    if imageFilename is not None:
        image.save(imageFilename)
    return image
