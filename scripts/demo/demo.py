#!/usr/bin/env python3
"""The Tarnwhistle demo: the whole client on this computer.

The launcher shell (its test-hook build, whose site is https://127.0.0.1:8443)
opens on a demo site page with a Play button; Play asks the shell to start the
stream engine, which connects through the service simulator's API to the agent
simulator, which streams a moving test picture with a tone.

With a usable X display the window opens there and the demo runs until Ctrl+C
or until the shell's window is closed. Without one it runs under Xvfb, presses
Play by itself, saves a screenshot of the stream, says where, and ends.
Everything it writes goes to <build>/demo-run/ (or the folder given with --run).
"""
import argparse
import ctypes
import ctypes.util
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

SITE_HOST, SITE_PORT = "127.0.0.1", 8443
SESSION_ID = "de30-0001"
HERE = os.path.dirname(os.path.abspath(__file__))


def say(text):
    print("demo: " + text, flush=True)


def wait_for(condition, seconds, step=0.1):
    """Polls `condition` until it gives something true or `seconds` pass."""
    until = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > until:
            return value
        time.sleep(step)


def port_free(port):
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port(avoid=()):
    for _ in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port not in avoid and port < 65530 and port_free(port):
            return port
    raise SystemExit("demo: no free UDP port")


# --- the screen ---------------------------------------------------------------

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def _x11():
    lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XGetImage.restype = ctypes.POINTER(XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    return lib


def display_usable(name):
    if not name:
        return False
    try:
        lib = _x11()
    except OSError:
        return False
    d = lib.XOpenDisplay(name.encode())
    if not d:
        return False
    lib.XCloseDisplay(d)
    return True


def grab_screen(name):
    """The whole screen as (width, height, RGB bytes), or None."""
    lib = _x11()
    d = lib.XOpenDisplay(name.encode())
    if not d:
        return None
    try:
        screen = lib.XDefaultScreen(d)
        w, h = lib.XDisplayWidth(d, screen), lib.XDisplayHeight(d, screen)
        image = lib.XGetImage(d, lib.XDefaultRootWindow(d), 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image or image.contents.bits_per_pixel != 32:
            return None
        pitch = image.contents.bytes_per_line
        raw = ctypes.string_at(image.contents.data, pitch * h)
        rgb = bytearray(w * h * 3)
        for y in range(h):
            row = raw[y * pitch: y * pitch + w * 4]  # B, G, R, X per pixel
            out = memoryview(rgb)[y * w * 3: (y + 1) * w * 3]
            out[0::3], out[1::3], out[2::3] = row[2::4], row[1::4], row[0::4]
        return w, h, bytes(rgb)
    finally:
        lib.XCloseDisplay(d)


def write_png(path, w, h, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + rgb[y * w * 3:(y + 1) * w * 3] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def busy_middle(w, h, rgb):
    """True when the middle of the screen holds a detailed picture, not a page's flat colours."""
    colours = set()
    for y in range(h // 2 - 100, h // 2 + 100, 4):
        for x in range(w // 2 - 100, w // 2 + 100, 4):
            i = (y * w + x) * 3
            colours.add(rgb[i:i + 3])
    return len(colours) > 200


# --- the demo site ------------------------------------------------------------

class Site:
    """https://127.0.0.1:8443: the splash page's probe, the /app page, and /report for the page's events."""

    def __init__(self, cert, key, config):
        page = open(os.path.join(HERE, "app.html"), encoding="utf-8").read()
        self.page = page.replace("/*DEMO_CONFIG*/null", json.dumps(config)).encode()
        self.reports = []
        self.lock = threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, body, kind="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/speedtest/ping.bin":
                    self.send(200, b"\0" * 64, "application/octet-stream")
                elif path == "/" or path == "/app" or path.startswith("/app/"):
                    self.send(200, site.page, "text/html; charset=utf-8")
                else:
                    self.send(404, b"not found")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if 0 < length < 1 << 20 else b""
                if self.path == "/report":
                    try:
                        value = json.loads(body)
                    except ValueError:
                        value = None
                    with site.lock:
                        site.reports.append(value)
                        site.lock.notify_all()
                self.send(204, b"")

        try:
            self.server = http.server.ThreadingHTTPServer((SITE_HOST, SITE_PORT), Handler)
        except OSError as e:
            raise SystemExit("demo: the demo site needs %s:%d, which is taken (%s)" % (SITE_HOST, SITE_PORT, e))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()


# --- processes ----------------------------------------------------------------

class Processes:
    def __init__(self, folder):
        self.folder = folder
        self.started = []  # (name, Popen), stopped in reverse order

    def start(self, name, args, env=None):
        out = open(os.path.join(self.folder, name + ".out"), "wb")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)
        self.started.append((name, p))
        return p

    def output(self, name):
        try:
            with open(os.path.join(self.folder, name + ".out"), "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def value(self, name, key, seconds):
        """The value of a "key=value" (or "key value") line the program printed."""
        def find():
            for line in self.output(name).splitlines():
                for sep in ("=", " "):
                    if line.startswith(key + sep):
                        return line[len(key) + 1:].strip()
            return None
        return wait_for(find, seconds)

    def stop_all(self):
        """Stops the programs one after another, the last started first: the
        shell with its engine (the engine leads a process group of its own in
        the shell's session) ends while the window manager and the X server
        still run, and the X server goes last, so that nothing is cut off from
        its display."""
        for name, p in reversed(self.started):
            stop_session(name, p)


def session_members(session):
    """The pids of the session's live processes (zombies left aside)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp session ...: comm may hold spaces, so split after its ")".
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 3 and fields[0] != b"Z" and int(fields[3]) == session:
            members.append(int(entry))
    return members


def signal_session(session, number):
    for pid in session_members(session):
        try:
            os.kill(pid, number)
        except OSError:
            pass


def stop_session(name, p, seconds=15):
    """SIGTERM to every process of the program's session, a bounded wait for
    all of it to end, SIGKILL for what is left."""
    session = p.pid  # started in a session of its own
    if p.poll() is None or session_members(session):
        signal_session(session, signal.SIGTERM)
        if not wait_for(lambda: p.poll() is not None and not session_members(session), seconds, 0.05):
            say("%s did not end within %d s of SIGTERM: killed" % (name, seconds))
            signal_session(session, signal.SIGKILL)
            wait_for(lambda: not session_members(session), 5, 0.05)
    p.wait()


def start_xvfb(procs):
    read_end, write_end = os.pipe()
    # -noreset: by default the server resets when its last client leaves and drops
    # whoever connects meanwhile (a screenshot ending as the shell connects).
    p = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                          "-noreset"],
                         pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    procs.started.append(("xvfb", p))
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as r:
        while not number.endswith(b"\n"):
            c = r.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        raise SystemExit("demo: Xvfb did not start")
    name = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=name)
    procs.start("openbox", ["openbox", "--sm-disable"], env)
    wait_for(lambda: subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0, 30)
    return name


def stop_on_signal(number, frame):
    raise KeyboardInterrupt


def say_logs(folder):
    """Names the run's logs that hold something (the engine's error output, for
    one, stays empty in a good run)."""
    try:
        held = sorted(n for n in os.listdir(folder)
                      if os.path.isfile(os.path.join(folder, n)) and os.path.getsize(os.path.join(folder, n)) > 0)
    except OSError:
        return
    if held:
        say("logs: %s (%s)" % (folder, ", ".join(held)))


def main():
    # Ctrl+C, a closed terminal and a plain kill all end the demo through its
    # clean-up, which stops every program it started (they run in sessions of
    # their own, so they never see the terminal's signals themselves).
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-run"), help="the build folder")
    parser.add_argument("--headless", action="store_true", help="run under Xvfb even when a display is there")
    parser.add_argument("--run", help="the folder it writes to (default: <build>/demo-run; emptied first)")
    options = parser.parse_args()

    build = os.path.abspath(options.build)
    shell = os.path.join(build, "desktop", "demo", "tarnwhistle-desktop")
    agent = os.path.join(build, "sim", "agent", "tw-sim-agent")
    service = os.path.join(build, "sim", "service", "tw-sim-service")
    for program in (shell, agent, service):
        if not os.access(program, os.X_OK):
            raise SystemExit("demo: %s is not built (bash scripts/run.sh builds it)" % program)

    run = os.path.abspath(options.run) if options.run else os.path.join(build, "demo-run")
    shutil.rmtree(run, ignore_errors=True)
    home = os.path.join(run, "home")
    for sub in ("data", "config", "cache", "run"):
        os.makedirs(os.path.join(home, sub), mode=0o700)
    cert, key = os.path.join(run, "site.pem"), os.path.join(run, "site.key")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost,DNS:*.localhost",
                           "-keyout", key, "-out", cert], capture_output=True)
    if made.returncode != 0:
        raise SystemExit("demo: openssl could not make the demo certificate:\n" + made.stderr.decode(errors="replace"))

    procs = Processes(run)
    site = None
    logs = os.path.join(home, "data", "com.tarnwhistle.desktop", "logs")
    try:
        # The engine's own video port V; it sends its audio probes to the agent at V + 5.
        video = next(v for v in iter(lambda: free_port(), None) if port_free(v + 5))
        audio, input_port = free_port({video, video + 5}), free_port({video, video + 5})
        say("starting the agent simulator (encoding its moving test picture)")
        procs.start("agent", [agent, "--video-picture", "moving", "--video-size", "1280x720", "--video-fps", "30",
                              "--video-bitrate", "6000", "--audio-tone", "440,660", "--audio-level", "25",
                              "--audio-packets", "360000", "--audio-media-port", str(video + 5)])
        control = procs.value("agent", "control_port", 120)
        agent_video = procs.value("agent", "video_port", 120)
        if not control or not agent_video:
            raise SystemExit("demo: the agent simulator did not start:\n" + procs.output("agent"))

        candidate = {"status": 200, "body": {"candidates": [{"ip": "127.0.0.1", "port": int(agent_video),
                                                             "kind": "srflx"}]}}
        procs.start("service", [service, "--bind", "127.0.0.1", "--port", "0", "--tls-cert", cert, "--tls-key", key,
                                "--control-session", "%s=127.0.0.1:%s" % (SESSION_ID, control),
                                "--answer", "ice_candidate_get=" + json.dumps(candidate)])
        listening = procs.value("service", "listening", 30)
        if not listening:
            raise SystemExit("demo: the service simulator did not start:\n" + procs.output("service"))
        service_port = listening.rsplit(":", 1)[1]

        headless = options.headless or not display_usable(os.environ.get("DISPLAY", ""))
        config = {
            "autoplay": headless,
            "backend": "https://localhost:" + service_port,
            "accessToken": "demo-account-token",
            "target": {"sessionId": SESSION_ID, "host": "127.0.0.1", "controlPort": int(control),
                       "videoPort": video, "audioPort": audio, "inputPort": input_port,
                       "token": "demo-session-token", "codec": "h264", "fps": 30, "bitrateKbps": 6000,
                       "lang": "en"},
        }
        site = Site(cert, key, config)

        display = start_xvfb(procs) if headless else os.environ["DISPLAY"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
        env.update({"DISPLAY": display, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(home, "run"), "TW_TEST_CERT": cert, "TW_TEST_CA_FILE": cert,
                    "no_proxy": "*", "NO_PROXY": "*", "GDK_BACKEND": "x11"})
        if headless:
            env.update({"SDL_AUDIODRIVER": "dummy", "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1",
                        "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
        shell_process = procs.start("shell", [shell], env)
        if headless:
            say("no display: running under Xvfb (%s); the page presses Play by itself" % display)
        else:
            say("click Play in the Tarnwhistle window; stop the demo with Ctrl+C (or close the window)")

        seen = 0
        streaming_since = None
        shot = os.path.join(run, "stream.png")
        deadline = time.monotonic() + 180
        while shell_process.poll() is None:
            with site.lock:
                site.lock.wait(timeout=0.5)
                new, seen = site.reports[seen:], len(site.reports)
            for r in new:
                if isinstance(r, dict) and "event" in r:
                    say("page event " + json.dumps(r["event"]))
                    if isinstance(r["event"], dict) and r["event"].get("event") == "streaming":
                        streaming_since = time.monotonic()
                    if isinstance(r["event"], dict) and r["event"].get("event") == "exit" and headless:
                        raise SystemExit("demo: the stream ended before a screenshot; logs in " + logs)
                elif isinstance(r, dict) and "error" in r:
                    say("the shell refused the stream: " + r["error"])
            if headless and streaming_since and time.monotonic() - streaming_since > 3:
                screen = grab_screen(display)
                if screen and busy_middle(*screen):
                    write_png(shot, *screen)
                    say("the stream is on the screen; screenshot: " + shot)
                    return 0
            if headless and time.monotonic() > deadline:
                if streaming_since:
                    screen = grab_screen(display)
                    if screen:
                        write_png(shot, *screen)
                        say("screenshot (the picture did not show): " + shot)
                raise SystemExit("demo: no stream on the screen within 3 minutes; logs in " + logs)
        say("the shell has ended")
        return 0
    except KeyboardInterrupt:
        say("stopping")
        return 0
    finally:
        procs.stop_all()
        if site:
            site.stop()
        say_logs(logs)


if __name__ == "__main__":
    sys.exit(main())
