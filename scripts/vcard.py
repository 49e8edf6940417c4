#!/usr/bin/python3
"""Virtual smart cards for pcsc-lite's vpcd reader driver, and a private pcscd to present them to.

  vcard.py serve DIR [--max-seconds N]
      As root: a pcscd of its own (private mount and network namespaces) with two vpcd readers,
      a virtual card slot for each, and a command port on 127.0.0.1 whose number is written to
      DIR/control-port once the daemon is ready. Clients reach the daemon through
      PCSCLITE_CSOCK_NAME=DIR/run/pcscd/pcscd.comm. Ends on "quit", SIGTERM or after N seconds.
  vcard.py ctl DIR COMMAND...
      Sends one command to a running test bed and prints the answer.
  vcard.py present PORT ATR-HEX
      One card for a vpcd reader that listens on 127.0.0.1:PORT (for example the system's pcscd
      with /etc/reader.conf.d/vpcd), until interrupted.

Commands, one line each, answered by one line "OK ..." or "ERR reason":
  insert N ATR-HEX [mute]  put a card into reader N (0 or 1); it stays across pcscd restarts.
                           A mute card is seen but fails to power up. Inserting the card that
                           is in already changes nothing; another card replaces it.
  remove N                 pull the card out of reader N.
  state N                  what reader N holds: "empty" or "card ATR-HEX [mute]".
  stop | start             stop or start pcscd (start answers once the daemon is ready).
  readers                  the reader names, tab-separated, UTF-8.
  quit                     stop pcscd and end.
"""
import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# One vpcd entry gives two readers ("<friendly name> 00 00" and "... 00 01") on two ports. vpcd
# keeps one set of sockets per driver, so a second entry would take over the first one's readers.
# The name is not ASCII, so that every program meets the UTF-8, UTF-16 and ANSI forms of it.
FRIENDLY_NAME = "tavRo Lecteur \u00e9"
VPCD_PORT = 0x8C7B
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
PCSCD = "/usr/sbin/pcscd"
POLL_SECONDS = 0.05


def reader_slots():
    """(name, port) for every slot, in the order pcscd lists them."""
    return [("%s 00 %02X" % (FRIENDLY_NAME, slot), VPCD_PORT + slot) for slot in range(2)]


def log(text):
    sys.stderr.write("%s vcard: %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


class Card:
    """The card side of vpcd's framing: each message is a 2-byte big-endian length and its bytes.
    From the reader, one byte is a control code (0 power off, 1 power on, 2 reset, 4 ATR please);
    anything longer is an APDU. Only the ATR and APDUs are answered."""

    def __init__(self, atr, mute):
        self.atr = atr
        self.mute = mute
        self.just_powered = False

    def answer(self, message):
        if len(message) == 1:
            code = message[0]
            if code in (1, 2):
                self.just_powered = True
            elif code == 4:
                # A mute card answers vpcd's presence polls but not the power-up: vpcd refuses an
                # answer longer than any ATR (33 bytes), so pcscd sees a card that fails to power up.
                atr = bytes(40) if (self.mute and self.just_powered) else self.atr
                self.just_powered = False
                return atr
            return None
        return b"\x6d\x00"  # instruction not supported: the programs read keys elsewhere


def serve_card(sock, card, still_wanted):
    """Answers the reader until it hangs up or still_wanted() turns false; True if the reader hung up."""
    buffer = b""
    while still_wanted():
        ready, _, _ = select.select([sock], [], [], POLL_SECONDS)
        if not ready:
            continue
        try:
            data = sock.recv(4096)
        except OSError:
            return True
        if not data:
            return True
        buffer += data
        while len(buffer) >= 2:
            length = struct.unpack(">H", buffer[:2])[0]
            if len(buffer) < 2 + length:
                break
            message, buffer = buffer[2:2 + length], buffer[2 + length:]
            reply = card.answer(message)
            if reply is not None:
                sock.sendall(struct.pack(">H", len(reply)) + reply)
    return False


class Slot:
    """One reader slot: a thread keeps a card connected to vpcd while one is inserted."""

    def __init__(self, bed, port):
        self.bed = bed
        self.port = port
        self.card = None
        self.generation = 0
        self.connected = False
        self.cond = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def insert(self, atr, mute):
        with self.cond:
            if self.card and self.card.atr == atr and self.card.mute == mute:
                return  # that card is in already
            self.card = Card(atr, mute)
            self.generation += 1
            self.cond.notify_all()

    def remove(self, timeout):
        """Pulls the card; returns once its connection is closed."""
        with self.cond:
            self.card = None
            self.generation += 1
            self.cond.notify_all()
            return self.cond.wait_for(lambda: not self.connected, timeout)

    def wait_connected(self, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.connected or self.card is None, timeout)

    def run(self):
        while True:
            with self.cond:
                self.cond.wait_for(lambda: self.card is not None)
                card, generation = self.card, self.generation
            wanted = lambda: self.generation == generation and not self.bed.quitting
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
            except OSError:
                time.sleep(POLL_SECONDS)  # pcscd is stopped or still starting; the card stays inserted
                continue
            with self.cond:
                self.connected = True
                self.cond.notify_all()
            try:
                serve_card(sock, card, wanted)
            except OSError:
                pass
            sock.close()
            with self.cond:
                self.connected = False
                self.cond.notify_all()


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def enter_private_namespaces(run_dir):
    """pcscd's socket path is fixed at build time (/run/pcscd); a mount namespace gives this daemon
    its own /run, and a network namespace keeps vpcd's ports (it listens on every address) away
    from everything else on the machine. Must run while the process has one thread."""
    CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "--bind", run_dir, "/run"], check=True)
    bring_loopback_up()


class TestBed:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.conf_dir = os.path.join(self.dir, "conf")
        self.run_dir = os.path.join(self.dir, "run")
        self.quitting = False
        self.pcscd = None
        self.ready = threading.Event()
        self.lock = threading.Lock()  # guards pcscd start and stop
        self.slots = []

    def write_config(self):
        os.makedirs(self.conf_dir, exist_ok=True)
        os.makedirs(os.path.join(self.run_dir, "pcscd"), exist_ok=True)
        with open(os.path.join(self.conf_dir, "vpcd"), "w", encoding="utf-8") as f:
            f.write('FRIENDLYNAME "%s"\nDEVICENAME /dev/null:0x%04X\nLIBPATH %s\nCHANNELID 0x%04X\n'
                    % (FRIENDLY_NAME, VPCD_PORT, VPCD_DRIVER, VPCD_PORT))

    def start_pcscd(self, timeout=15):
        with self.lock:
            if self.pcscd and self.pcscd.poll() is None:
                return True
            # A daemon that was killed leaves its socket and pid file, and the next one refuses to start.
            for name in ("pcscd.comm", "pcscd.pid"):
                try:
                    os.unlink(os.path.join("/run/pcscd", name))
                except FileNotFoundError:
                    pass
            self.ready.clear()
            logfile = open(os.path.join(self.dir, "pcscd.log"), "a", encoding="utf-8", errors="replace")
            self.pcscd = subprocess.Popen([PCSCD, "--foreground", "--info", "--config", self.conf_dir],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True, errors="replace")
            threading.Thread(target=self.follow_log, args=(self.pcscd, logfile), daemon=True).start()
        if not self.ready.wait(timeout):
            log("pcscd did not become ready")
            return False
        return True

    def follow_log(self, process, logfile):
        for line in process.stdout:
            logfile.write(line)
            logfile.flush()
            if "daemon ready" in line:
                self.ready.set()
        logfile.close()

    def stop_pcscd(self, timeout=10):
        with self.lock:
            process, self.pcscd = self.pcscd, None
        if not process or process.poll() is not None:
            return True
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        return True

    def command(self, words):
        if not words:
            return "ERR empty command"
        verb = words[0]
        if verb in ("insert", "remove"):
            try:
                slot = self.slots[int(words[1])]
            except (IndexError, ValueError):
                return "ERR no such reader"
            if verb == "remove":
                return "OK" if slot.remove(10) else "ERR the card did not leave"
            try:
                atr = bytes.fromhex(words[2])
            except (IndexError, ValueError):
                return "ERR bad ATR"
            if not 2 <= len(atr) <= 33:
                return "ERR an ATR has 2 to 33 bytes"
            slot.insert(atr, "mute" in words[3:])
            if self.pcscd and not slot.wait_connected(10):
                return "ERR the reader did not take the card"
            return "OK"
        if verb == "state":
            try:
                card = self.slots[int(words[1])].card
            except (IndexError, ValueError):
                return "ERR no such reader"
            if not card:
                return "OK empty"
            return "OK card %s%s" % (card.atr.hex().upper(), " mute" if card.mute else "")
        if verb == "stop":
            return "OK" if self.stop_pcscd() else "ERR pcscd did not stop"
        if verb == "start":
            return "OK" if self.start_pcscd() else "ERR pcscd did not start"
        if verb == "readers":
            return "OK " + "\t".join(name for name, _ in reader_slots())
        if verb == "quit":
            self.quitting = True
            return "OK"
        return "ERR unknown command"

    def handle(self, conn):
        with conn:
            stream = conn.makefile("rwb")
            try:
                for raw in stream:
                    reply = self.command(raw.decode("utf-8", "replace").split())
                    stream.write((reply + "\n").encode("utf-8"))
                    stream.flush()
                    if self.quitting:
                        break
            except OSError:
                pass  # clients reset the connection once they have their answer

    def serve(self, max_seconds):
        self.write_config()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))  # in the machine's network namespace, before leaving it
        listener.listen(8)
        enter_private_namespaces(self.run_dir)
        if not self.start_pcscd():
            return 1
        self.slots = [Slot(self, port) for _, port in reader_slots()]
        signal.signal(signal.SIGTERM, lambda *_: setattr(self, "quitting", True))
        port_file = os.path.join(self.dir, "control-port")
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % listener.getsockname()[1])
        os.rename(port_file + ".tmp", port_file)
        log("ready, commands on 127.0.0.1:%d" % listener.getsockname()[1])
        deadline = time.monotonic() + max_seconds if max_seconds else None
        listener.settimeout(0.2)
        while not self.quitting:
            if deadline and time.monotonic() > deadline:
                log("lifetime over")
                break
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()
        self.quitting = True
        self.stop_pcscd()
        os.unlink(port_file)
        return 0


def control(directory, words):
    with open(os.path.join(directory, "control-port")) as f:
        port = int(f.read())
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        # Reset on close: no TIME_WAIT row stays behind (they slow down TCP table look-ups).
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall((" ".join(words) + "\n").encode("utf-8"))
        reply = s.makefile("rb").readline().decode("utf-8").rstrip("\n")
    print(reply)
    return 0 if reply.startswith("OK") else 1


def present(port, atr):
    card = Card(bytes.fromhex(atr), False)
    with socket.create_connection(("127.0.0.1", port)) as sock:
        serve_card(sock, card, lambda: True)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "serve":
        max_seconds = int(argv[3]) if len(argv) >= 4 and argv[2] == "--max-seconds" else 0
        return TestBed(argv[1]).serve(max_seconds)
    if len(argv) >= 3 and argv[0] == "ctl":
        return control(argv[1], argv[2:])
    if len(argv) == 3 and argv[0] == "present":
        return present(int(argv[1]), argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
