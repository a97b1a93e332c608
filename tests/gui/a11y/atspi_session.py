"""A private desktop for the accessibility tests, and what they read it with.

The outer run starts its own Xvfb (which picks a free display and names it
through -displayfd, so runs side by side never meet) and openbox, then runs
the test again inside dbus-run-session, where the AT-SPI bus (at-spi2-core's
bus launcher, started on demand) belongs to that session alone. The program
runs with private XDG folders, so its hive and drive letters are the test's
own. Nothing of the caller's desktop is used: DISPLAY, the session bus and
the AT-SPI bus address are replaced, whoever runs the tests (root included).

The inner run reads the program through pyatspi, which only the system's
Python has (Debian's python3-pyatspi); tests run it with /usr/bin/python3.
"""

import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
INNER = "NULLVANE_A11Y_INNER"

# Failure limits only: every wait ends as soon as what it waits for is there.
LONG = 120.0
JOB = 600.0


def skip(reason):
    print("skipped: " + reason, flush=True)
    sys.exit(SKIP)


def find_tool(name):
    found = shutil.which(name)
    if found:
        return found
    for folder in ("/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/libexec", "/usr/lib/at-spi2-core"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def _die_with_parent():
    # The X server and the window manager end with the test, even a killed one.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _stop(process, grace=10.0):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_outer(script, case, options):
    """Starts the private desktop and runs `case` of `script` inside it."""
    missing = [tool for tool in ("Xvfb", "openbox", "dbus-run-session", "xwd", "xprop") if not find_tool(tool)]
    if not find_tool("at-spi-bus-launcher"):
        missing.append("at-spi-bus-launcher")
    if missing:
        skip("needs " + ", ".join(missing) + " (Debian: xvfb openbox dbus-daemon x11-apps x11-utils at-spi2-core)")
    probe = subprocess.run([sys.executable, "-c", "import pyatspi"], capture_output=True)
    if probe.returncode != 0:
        skip(sys.executable + " cannot import pyatspi (Debian: python3-pyatspi)")
    home = tempfile.mkdtemp(prefix="nullvane-a11y-")
    xvfb = openbox = None
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            [find_tool("Xvfb"), "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + LONG
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.endswith(b"\n"):
            skip("Xvfb did not start a display")
        display = ":" + number.decode().strip()
        env = dict(os.environ)
        for name in ("AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY",
                     "SESSION_MANAGER", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE"):
            env.pop(name, None)
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        env.update({
            "DISPLAY": display,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "LC_ALL": "C.UTF-8",
            INNER: home,
        })
        openbox = subprocess.Popen([find_tool("openbox"), "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        if not _wait_for_window_manager(env):
            skip("openbox did not manage the screen")
        inner = subprocess.Popen(
            [find_tool("dbus-run-session"), "--", sys.executable, script, case] + options, env=env)
        try:
            return inner.wait(JOB + 4 * LONG)
        except subprocess.TimeoutExpired:
            print("FAIL: the test did not end in time", flush=True)
            inner.kill()
            inner.wait()
            return 1
    finally:
        _stop(openbox)
        _stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)


def _wait_for_window_manager(env):
    deadline = time.monotonic() + LONG
    xprop = find_tool("xprop")
    while time.monotonic() < deadline:
        out = subprocess.run([xprop, "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True)
        if "window id #" in out.stdout:
            return True
        time.sleep(0.1)
    return False


def wait_for(what, probe, timeout=LONG, interval=0.05):
    """The first true answer of `probe`; fails naming `what` at the limit."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            answer = probe()
            if answer:
                return answer
        except Exception as error:  # objects come and go while windows open and close
            last_error = error
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s%s" % (what, timeout,
                                                            " (last error: %s)" % last_error if last_error else ""))
        time.sleep(interval)
        interval = min(interval * 1.5, 0.5)


def active_window():
    """The X id of the window the window manager has made active, or None."""
    out = subprocess.run([find_tool("xprop"), "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True).stdout
    word = out.strip().split()[-1] if out.strip() else ""
    return word if word.startswith("0x") and int(word, 16) != 0 else None


def screenshot(folder, name):
    """The active window as <folder>/a11y_<name>.png (xwd, turned into PNG
    here). The window itself is read: a read of the whole screen leaves
    windows of another depth than the screen's black."""
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    raw = None
    # The active window may close between naming it and reading it (a menu,
    # a dialog that ends): name it again.
    for _ in range(5):
        window = active_window()
        taken = subprocess.run([find_tool("xwd"), "-silent"] + (["-id", window] if window else ["-root"]),
                               capture_output=True)
        if taken.returncode == 0 and len(taken.stdout) >= 100:
            raw = taken.stdout
            break
    if raw is None:
        print("note: no screenshot %s: xwd could not read the active window" % name, flush=True)
        return
    fields = struct.unpack(">25I", raw[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    step = bits_per_pixel // 8
    if bits_per_pixel not in (24, 32) or bytes_per_line < width * step:
        raise AssertionError("screenshot: %d bits a pixel is not handled" % bits_per_pixel)
    data = raw[header_size + 12 * ncolors:]
    red, green, blue = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    rows = []
    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + width * step]
        pixels = bytearray(width * 3)
        pixels[0::3] = line[red::step]
        pixels[1::3] = line[green::step]
        pixels[2::3] = line[blue::step]
        rows.append(b"\x00" + bytes(pixels))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
    with open(os.path.join(folder, "a11y_%s.png" % name), "wb") as out:
        out.write(png)
