"""The built orv-relay as a process for the Python client tests, and clients of it.

A Relay starts `orv-relay start` on a free port of 127.0.0.1, in legacy mode (plaintext,
admin token) or over TLS from a configuration made by `orv-relay init`; clients over TLS
get their certificate from a package made by `orv-relay export`, opened here as a client
application opens it. Messaging is a client of messaging.MessagingService built from the
generated message modules alone: each method is a generic call of the channel.

Environment (set by ctest): ORV_RELAY_BIN, the binary; ORV_PY_GEN, the folder of the
generated modules.
"""

import atexit
import base64
import concurrent.futures
import ctypes
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.environ["ORV_PY_GEN"])

import grpc  # noqa: E402
import health_pb2  # noqa: E402
import orvane_pb2  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from relay_config import relay_config_pb2  # noqa: E402

RELAY_BIN = os.environ["ORV_RELAY_BIN"]
ADMIN_TOKEN = "python-clients-admin-token-93d1"
PASSPHRASE = "python-clients-passphrase-5e2a"
SHARE_PASSWORD = "python-clients-share-password"

# The largest message either side takes (the relay's and gRPC's default).
MAX_MESSAGE_BYTES = 4 * 1024 * 1024

# How long a relay may take to exit at SIGTERM: its bound of 10 s, and room for a slow
# (sanitizer) build.
STOP_SECONDS = 15

SERVICE = orvane_pb2.DESCRIPTOR.services_by_name["MessagingService"]

# Every (mode, method) that a test called, for the runner's check that each method of
# the service was called in each mode.
CALLED = set()

# Prefixes of the relay's own settings in the environment: kept out of the relay
# processes (a developer's ADMIN_TOKEN or ORV_ACKED_DELIVERY must not change a test).
_RELAY_SETTINGS = (
    "ADMIN", "ORV_", "PORT=", "HOST=", "JWT", "NOTIFY", "DEBUG=", "VERBOSE=", "GLOBAL",
    "ATTACH", "PERSIST", "IMPORT", "IE_STATE=", "INSECURE=", "CONFIG=", "IE=", "GRPC_",
    "CLIENT_BUFFER", "NO_REGISTRY", "LOG_FORMAT=",
)


def free_port():
    """A port of 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay_environment(extra):
    """The inherited environment without the relay's settings, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not f"{k}={v}".startswith(_RELAY_SETTINGS)}
    env.update(extra)
    return env


# --- the connection package -------------------------------------------------------

def _argon2id(password, salt):
    """Argon2id as the relay's envelope derives its key: 1 pass, 64 MiB, 4 lanes, 32
    bytes (Debian's libargon2)."""
    lib = ctypes.CDLL("libargon2.so.1")
    out = ctypes.create_string_buffer(32)
    rc = lib.argon2id_hash_raw(ctypes.c_uint32(1), ctypes.c_uint32(64 * 1024),
                               ctypes.c_uint32(4), password, ctypes.c_size_t(len(password)),
                               salt, ctypes.c_size_t(len(salt)), out, ctypes.c_size_t(32))
    if rc != 0:
        raise RuntimeError(f"argon2id_hash_raw failed: {rc}")
    return out.raw


def open_package(sealed, password):
    """The RelayConnectionPackage inside a sealed package: salt (16), nonce (12), then
    AES-256-GCM ciphertext and tag under the Argon2id key of `password`."""
    salt, nonce, ciphertext = sealed[:16], sealed[16:28], sealed[28:]
    plain = AESGCM(_argon2id(password.encode(), salt)).decrypt(nonce, ciphertext, None)
    return relay_config_pb2.RelayConnectionPackage.FromString(plain)


def _key_pem(pkcs8_der):
    """A PKCS #8 key (DER) as PEM."""
    b64 = base64.b64encode(pkcs8_der).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "\n".join(["-----BEGIN PRIVATE KEY-----"] + lines + ["-----END PRIVATE KEY-----", ""])


class Identity:
    """What a client takes from a package: the server certificate to trust, its own
    certificate and key (PEM), the address to dial."""

    def __init__(self, package):
        self.package = package
        self.server_pem = ssl.DER_cert_to_PEM_cert(package.server_certificate).encode()
        self.cert_pem = ssl.DER_cert_to_PEM_cert(package.client_certificate).encode()
        self.key_pem = _key_pem(package.client_key).encode()
        self.target = f"{package.host}:{package.port}"


# --- the relay process --------------------------------------------------------------

class RelayError(AssertionError):
    pass


class Relay:
    """One orv-relay process. Legacy mode unless `tls`; `flags` are added to `start`."""

    def __init__(self, tls=False, flags=()):
        self.tls = tls
        self.mode = "tls" if tls else "legacy"
        self.flags = list(flags)
        self.dir = tempfile.mkdtemp(prefix="orv-pyclients-")
        self.config = os.path.join(self.dir, "relay.config")
        self.port = 0
        self.proc = None
        self._exports = 0
        self._identities = []  # made ahead, each handed out once
        self._lock = threading.Lock()
        _LIVE.add(self)

    # Output of the relay and of its commands, for failure reports.
    def _path(self, name):
        return os.path.join(self.dir, name)

    def _read(self, name):
        try:
            with open(self._path(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run_command(self, name, args, env=None):
        """Runs one command of the binary (init, export) to its end; fails on an exit
        status other than 0."""
        with open(self._path(name + ".out"), "w") as out, open(self._path(name + ".err"), "w") as err:
            rc = subprocess.run([RELAY_BIN] + args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, cwd=self.dir, env=relay_environment(env or {}),
                                timeout=120).returncode
        if rc != 0:
            raise RelayError(f"orv-relay {' '.join(args)} exited {rc}:\n{self._read(name + '.err')}")
        return self._read(name + ".out")

    def start(self):
        for _ in range(3):
            self.port = free_port()
            if self.tls:
                if os.path.exists(self.config):
                    os.remove(self.config)
                self.run_command("init", ["init", "--mode", "self-signed", "--host", "127.0.0.1",
                                          "--port", str(self.port), "--config", self.config],
                                 {"ORV_PASSPHRASE": PASSPHRASE})
                args = ["start", "--config", self.config]
                env = {"ORV_PASSPHRASE": PASSPHRASE}
            else:
                args = ["start", "--insecure", "-s", "127.0.0.1", "-p", str(self.port)]
                env = {"ADMIN_TOKEN": ADMIN_TOKEN}
            args += ["--no-registry-dump", "--drain-time", "0s"] + self.flags
            with open(self._path("start.out"), "w") as out, open(self._path("start.err"), "w") as err:
                self.proc = subprocess.Popen([RELAY_BIN] + args, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err, cwd=self.dir,
                                             env=relay_environment(env))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.proc.poll() is None:
                if "Server starting on" in self._read("start.out"):
                    return self
                time.sleep(0.02)
            if self.proc.poll() == 1 and "failed to listen" in self._read("start.err"):
                continue  # the port was taken meanwhile
            self.kill()
            raise RelayError(f"relay did not start:\n{self._read('start.out')}\n{self._read('start.err')}")
        raise RelayError("no free port")

    def stop(self):
        """SIGTERM: the relay must exit 0 within STOP_SECONDS."""
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise RelayError(f"relay did not stop within {STOP_SECONDS} s (output in {self.dir}):"
                             f"\n{self._read('start.err')}")
        err = self._read("start.err")
        for mark in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:"):
            if mark in err:
                raise RelayError(f"sanitizer report from the relay:\n{err}")
        if rc != 0:
            raise RelayError(f"relay exited {rc}:\n{err}")
        shutil.rmtree(self.dir, ignore_errors=True)  # kept when the relay failed

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        return self._read("start.out") + self._read("start.err")

    @property
    def target(self):
        return f"127.0.0.1:{self.port}"

    # --- clients ---

    def export_identity(self):
        """A client certificate of its own: one made ahead by prepare_identities, else
        made now."""
        with self._lock:
            if self._identities:
                return self._identities.pop()
        return self._export()

    def prepare_identities(self, count, parallel=4):
        """Makes `count` identities ahead, `parallel` exports at a time (each takes the
        Argon2id of the configuration and of the package)."""
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            made = list(pool.map(lambda _: self._export(), range(count)))
        with self._lock:
            self._identities.extend(made)

    def _export(self):
        """`orv-relay export` into a file of its own, opened with the share password."""
        with self._lock:
            self._exports += 1
            n = self._exports
        path = self._path(f"client-{n}.bin")
        self.run_command(f"export-{n}", ["export", "--config", self.config, "-o", path],
                         {"ORV_PASSPHRASE": PASSPHRASE, "ORV_SHARE_PASSWORD": SHARE_PASSWORD})
        with open(path, "rb") as f:
            return Identity(open_package(f.read(), SHARE_PASSWORD))

    def channel(self, identity=None, certificate=True, options=()):
        """A channel of its own (a connection of its own). Over TLS: trusting the server
        certificate of `identity` (or of a fresh export), presenting its client
        certificate unless `certificate` is false."""
        # gRPC Python shares connections between channels to one address unless told.
        options = [("grpc.use_local_subchannel_pool", 1)] + list(options)
        if not self.tls:
            return grpc.insecure_channel(self.target, options=options)
        identity = identity or self.export_identity()
        creds = grpc.ssl_channel_credentials(
            root_certificates=identity.server_pem,
            private_key=identity.key_pem if certificate else None,
            certificate_chain=identity.cert_pem if certificate else None)
        return grpc.secure_channel(identity.target, creds, options=options)


# Relays still running when the tests end (a class whose set-up failed half-way) are
# killed rather than left behind.
_LIVE = set()
atexit.register(lambda: [r.kill() for r in _LIVE])


# --- the service --------------------------------------------------------------------

class _Method:
    """One method of the service on a channel; calling it (or with_call, future) records
    the method for the mode."""

    def __init__(self, call, key):
        self._call = call
        self._key = key

    def __call__(self, *args, **kwargs):
        CALLED.add(self._key)
        return self._call(*args, **kwargs)

    def __getattr__(self, name):
        CALLED.add(self._key)
        return getattr(self._call, name)


class Messaging:
    """messaging.MessagingService on `channel`, one attribute per method of the proto."""

    def __init__(self, channel, mode):
        kinds = {
            (False, False): channel.unary_unary,
            (False, True): channel.unary_stream,
            (True, False): channel.stream_unary,
            (True, True): channel.stream_stream,
        }
        for m in SERVICE.methods:
            request = getattr(orvane_pb2, m.input_type.name)
            response = getattr(orvane_pb2, m.output_type.name)
            call = kinds[(m.client_streaming, m.server_streaming)](
                f"/{SERVICE.full_name}/{m.name}",
                request_serializer=request.SerializeToString,
                response_deserializer=response.FromString)
            setattr(self, m.name, _Method(call, (mode, m.name)))


def health_check(channel, service="", timeout=10):
    """grpc.health.v1.Health/Check."""
    check = channel.unary_unary("/grpc.health.v1.Health/Check",
                                request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
                                response_deserializer=health_pb2.HealthCheckResponse.FromString)
    return check(health_pb2.HealthCheckRequest(service=service), timeout=timeout)


class Stream:
    """A GetMessages stream read on a thread of its own: its header, then its messages in
    a queue, then how it ended."""

    _END = object()

    def __init__(self, stub, client_id, timeout=60):
        self.call = stub.GetMessages(orvane_pb2.GetMessagesRequest(rly_user_id=client_id),
                                     timeout=timeout)
        self._messages = queue.Queue()
        self._header = None
        self._have_header = threading.Event()
        self.code = None  # the status code once the stream ended
        self.details = None
        self._ended = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            self._header = dict(self.call.initial_metadata())
            self._have_header.set()
            for m in self.call:
                self._messages.put(m)
            self.code = grpc.StatusCode.OK
        except grpc.RpcError as e:
            self.code, self.details = e.code(), e.details()
        finally:
            self._have_header.set()
            self._ended.set()
            self._messages.put(self._END)

    def header(self, timeout=10):
        """The initial metadata, once the relay has sent it."""
        if not self._have_header.wait(timeout) or self._header is None:
            raise AssertionError(f"no stream header (ended with {self.code} {self.details})")
        return self._header

    def next(self, timeout=10):
        try:
            m = self._messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no message within {timeout} s") from None
        if m is self._END:
            self._messages.put(m)
            raise AssertionError(f"stream ended with {self.code} {self.details}")
        return m

    def take(self, n, timeout=10):
        return [self.next(timeout) for _ in range(n)]

    def quiet(self, seconds):
        """True when no message arrives for `seconds` (the stream may end meanwhile)."""
        try:
            m = self._messages.get(timeout=seconds)
        except queue.Empty:
            return True
        self._messages.put(m)
        return m is self._END

    def wait_end(self, timeout=10):
        """The status code the stream ended with; AssertionError if it did not end."""
        if not self._ended.wait(timeout):
            raise AssertionError(f"stream still open after {timeout} s")
        return self.code

    def cancel(self):
        self.call.cancel()
        self.wait_end()


# --- fixtures -----------------------------------------------------------------------

class Client:
    """One client application: a connection of its own (over TLS with a certificate of
    its own from an export), a SUID unique to the run, and its ID once registered."""

    def __init__(self, relay, name, options=()):
        self.relay = relay
        self.suid = f"{name}-{uuid.uuid4().hex[:12]}"
        self.identity = relay.export_identity() if relay.tls else None
        self.channel = relay.channel(self.identity, options=options)
        self.stub = Messaging(self.channel, relay.mode)
        self.id = 0

    def register(self, channels=(), suid=None):
        """RegisterClient with subscriptions to `channels` (UUIDs); in legacy mode with
        the admin token in the request. Sets `id` from a successful answer."""
        req = orvane_pb2.RegisterRequest(user_uuid=suid or self.suid)
        for c in channels:
            req.channel_subscriptions.add(uuid=c)
        if not self.relay.tls:
            req.auth_token = ADMIN_TOKEN
        resp = self.stub.RegisterClient(req, timeout=10)
        if resp.success:
            self.id = resp.relay_client_id
        return resp

    def stream(self, timeout=60):
        return Stream(self.stub, self.id, timeout=timeout)

    def send(self, channel_id, data, counter=0, timeout=10):
        """SendMessage to a channel; the answer's error text ("" when sent)."""
        return self.stub.SendMessage(orvane_pb2.Message(
            from_rly_user_id=self.id, to_rly_chan_id=channel_id, data=data,
            sender_uuid=self.suid, sender_counter=counter), timeout=timeout).error

    def ack(self, last_seq):
        return self.stub.AckMessages(orvane_pb2.AckRequest(rly_user_id=self.id, last_seq=last_seq),
                                     timeout=10)


class RelayCase(unittest.TestCase):
    """A test class with one relay of its own: TLS and FLAGS choose how it starts. The
    relay must still run after each test and must exit 0 at SIGTERM after the last."""

    TLS = False
    FLAGS = ()
    # Over TLS: client certificates made before the first test (one per client).
    IDENTITIES = 24

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(tls=cls.TLS, flags=cls.FLAGS).start()
        if cls.TLS:
            cls.relay.prepare_identities(cls.IDENTITIES)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def tearDown(self):
        if not self.relay.running():
            self.fail(f"the relay is gone:\n{self.relay.log()}")

    def client(self, name, options=()):
        c = Client(self.relay, name, options)
        self.addCleanup(c.channel.close)
        return c

    def room(self, *clients, uuid_=None):
        """Registers each client in one channel (a new one unless `uuid_`); its ID."""
        uuid_ = uuid_ or f"room-{uuid.uuid4()}"
        ids = set()
        for c in clients:
            resp = c.register([uuid_])
            self.assertTrue(resp.success, c.suid)
            self.assertEqual(len(resp.channels), 1)
            ids.add(resp.channels[0])
        self.assertEqual(len(ids), 1, "members of one channel see one channel ID")
        return ids.pop()


class Uploads:
    """Small uploads of `uploader` to `channel_id` that a test holds open or cancels, and
    downloads of them by `receiver`."""

    def __init__(self, uploader, receiver, channel_id):
        self.uploader, self.receiver, self.channel_id = uploader, receiver, channel_id

    def chunk(self, transfer, sequence_number=0):
        """One of two chunks of 1000 bytes; the first carries the metadata."""
        c = orvane_pb2.AttachmentChunk(transfer_id=transfer, sequence_number=sequence_number,
                                       total_chunks=2, chunk_data=b"%d" % sequence_number * 1000)
        if sequence_number == 0:
            c.from_rly_user_id, c.to_rly_chan_id = self.uploader.id, self.channel_id
        return c

    def upload_code(self, chunks):
        try:
            self.uploader.stub.SendAttachment(iter(chunks), timeout=10)
            return grpc.StatusCode.OK
        except grpc.RpcError as e:
            return e.code()

    def wait_for(self, transfer, code, seconds=10):
        """Polls with one-chunk uploads of `transfer` until one ends with `code`."""
        deadline = time.monotonic() + seconds
        while self.upload_code([self.chunk(transfer)]) != code:
            if time.monotonic() > deadline:
                raise AssertionError(f"uploads of {transfer} never ended with {code}")
            time.sleep(0.01)

    def holder_code(self, transfer):
        """An upload of `transfer` that can never be stored (its second chunk names
        another ID): ALREADY_EXISTS while another upload holds the ID, INVALID_ARGUMENT
        after it held the ID itself for a moment."""
        return self.upload_code([self.chunk(transfer), self.chunk(transfer + "-other", 1)])

    def open(self, transfer, seconds=10):
        """An upload that has sent its first chunk and waits for the returned event to
        send the second; returned once the relay holds its reservation (another upload
        of the ID is refused). Returns the call's future and the event."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            go = threading.Event()

            def chunks():
                yield self.chunk(transfer)
                go.wait(10)
                yield self.chunk(transfer, 1)

            call = self.uploader.stub.SendAttachment.future(chunks(), timeout=20)
            # Until the relay has taken the first chunk, a probe may hold the ID for a
            # moment and the upload be refused: then it starts again.
            while not call.done():
                if self.holder_code(transfer) == grpc.StatusCode.ALREADY_EXISTS:
                    return call, go
                time.sleep(0.002)
            go.set()
        raise AssertionError(f"no upload of {transfer} was held open")

    def download_code(self, transfer):
        try:
            list(self.receiver.stub.GetAttachment(orvane_pb2.GetAttachmentRequest(
                transfer_id=transfer, rly_user_id=self.receiver.id), timeout=10))
            return grpc.StatusCode.OK
        except grpc.RpcError as e:
            return e.code()
