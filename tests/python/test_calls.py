"""Every method of messaging.MessagingService, and the health check, from a Python client:
once against a legacy relay (plaintext, admin token) and once over TLS 1.3 with client
certificates from `orv-relay export`."""

import os
import subprocess
import tempfile
import time
import unittest
import uuid

import grpc

from relayproc import ADMIN_TOKEN, RelayCase, Uploads, health_check  # first: finds the modules below
import health_pb2
import orvane_pb2 as pb


class EveryMethod:
    """The calls as a client application makes them; mixed into one class per mode."""

    FLAGS = ("--global-share",)

    def test_registration_is_stable_and_knock_answers(self):
        alice = self.client("alice")
        room = f"room-{uuid.uuid4()}"
        first = alice.register([room])
        self.assertTrue(first.success)
        self.assertGreater(first.relay_client_id, 0)
        self.assertEqual(len(first.channels), 1)
        self.assertEqual(first.fcm_status, pb.FCM_NONE)
        again = alice.register([room])
        self.assertTrue(again.success)
        self.assertEqual(again.relay_client_id, first.relay_client_id)
        self.assertEqual(list(again.channels), list(first.channels))
        # A registration names all of the client's channels.
        self.assertEqual(list(alice.register([]).channels), [])

        req = pb.KnockKnockRequest(user_uuid=alice.suid)
        if not self.TLS:
            req.token = ADMIN_TOKEN
        knock = alice.stub.KnockKnock(req, timeout=10)
        self.assertTrue(knock.success)
        self.assertLess(abs(knock.timestamp - time.time()), 60)

    def test_backlog_then_live_delivery_then_acknowledgement(self):
        alice, bob = self.client("alice"), self.client("bob")
        room = self.room(alice, bob)
        for n in (1, 2, 3):
            self.assertEqual(alice.send(room, b"queued-%d" % n, counter=n), "")

        stream = bob.stream()
        header = stream.header()
        backlog = stream.take(3)
        self.assertEqual(header.get("total-count"), "3", header)
        seqs = [m.server_seq for m in backlog]
        self.assertEqual(seqs, sorted(set(seqs)), "numbers ascend")
        self.assertGreater(seqs[0], 0)
        self.assertEqual(header.get("first-seq"), str(seqs[0]))
        self.assertEqual(header.get("last-seq"), str(seqs[-1]))
        for n, m in zip((1, 2, 3), backlog):
            self.assertEqual(m.data, b"queued-%d" % n)
            self.assertEqual((m.from_rly_user_id, m.to_rly_chan_id), (alice.id, room))
            self.assertEqual((m.sender_uuid, m.sender_counter), (alice.suid, n))

        one = alice.stub.SendMessageOne(pb.MessageOne(
            from_rly_user_id=alice.id, to_rly_user_id=bob.id, to_rly_chan_id=room,
            data=b"direct", sender_uuid=alice.suid, sender_counter=4), timeout=10)
        self.assertEqual(one.error, "")
        direct = stream.next()
        self.assertEqual((direct.data, direct.from_rly_user_id, direct.sender_counter),
                         (b"direct", alice.id, 4))

        numbered = [m.server_seq for m in backlog + [direct] if m.server_seq > 0]
        ack = bob.ack(max(numbered))
        self.assertTrue(ack.success, ack.error)
        self.assertEqual(ack.cleared_count, len(numbered))
        stream.cancel()
        after = bob.stream()
        self.assertEqual(after.header().get("total-count", "0"), "0", "nothing left to resend")
        self.assertTrue(after.quiet(0.3))
        after.cancel()

    def test_refused_sends(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        room = self.room(alice, bob)
        self.assertTrue(carol.register([f"other-{uuid.uuid4()}"]).success)

        def one(to):
            return alice.stub.SendMessageOne(pb.MessageOne(
                from_rly_user_id=alice.id, to_rly_user_id=to, to_rly_chan_id=room,
                data=b"x"), timeout=10).error

        cases = [
            ("channel unknown", lambda: alice.send(room + 100000, b"x"), "Channel not found"),
            ("to oneself", lambda: one(alice.id), "Cannot send to oneself"),
            ("target unknown", lambda: one(100000 + bob.id), "Target user not found"),
            ("target outside the channel", lambda: one(carol.id), "Target user not in channel"),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                self.assertEqual(call(), error)

    def test_channel_lifecycle(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        uuid_ = f"room-{uuid.uuid4()}"
        room = self.room(alice, bob, uuid_=uuid_)
        self.assertTrue(carol.register([]).success)
        stub = alice.stub

        def more(client_id, uuids):
            return stub.RegisterMoreChannels(pb.RegisterMoreChannelsRequest(
                relay_client_id=client_id,
                channel_subscriptions=[pb.ChannelSubscription(uuid=u) for u in uuids]),
                timeout=10)

        added = more(alice.id, [f"more-{uuid.uuid4()}", f"more-{uuid.uuid4()}"])
        self.assertTrue(added.success, added.error)
        self.assertEqual(len(set(added.channel_ids) | {room}), 3)
        self.assertEqual(more(0, ["x"]).error, "relay_client_id cannot be 0")
        self.assertEqual(more(alice.id, []).error, "channel_subscriptions cannot be empty")
        for channel_id in added.channel_ids:
            self.assertEqual(alice.send(channel_id, b"in a new channel"), "")

        def update(client, **metadata):
            return client.stub.UpdateChannel(pb.UpdateChannelRequest(
                relay_client_id=client.id, channel_id=room, **metadata), timeout=10)

        mine = update(alice, user_metadata=pb.SomebodyChannelMetadata(
            notification_enabled=True, alias="mine"))
        self.assertTrue(mine.success, mine.error)
        admin = update(alice, admin_metadata=pb.ChannelAdminMetadata(
            notification_allowed=True, alias="ours"))
        self.assertTrue(admin.success, admin.error)
        self.assertEqual(update(carol, user_metadata=pb.SomebodyChannelMetadata()).error,
                         "user is not subscribed to this channel")

        def remove(client):
            return client.stub.RemoveChannel(pb.RemoveChannelRequest(
                rly_user_id=client.id, channel_uuid=uuid_), timeout=10)

        self.assertEqual(remove(carol).error, "user is not admin for this channel")
        self.assertEqual(alice.send(room, b"before"), "")
        removed = remove(alice)
        self.assertTrue(removed.success, removed.error)
        self.assertEqual(alice.send(room, b"after"), "Channel deleted")
        self.assertEqual(bob.send(room, b"after"), "Channel deleted")

    def test_device_token(self):
        bob = self.client("bob")
        self.assertTrue(bob.register([]).success)

        def share(token):
            return bob.stub.ShareFCMToken(pb.ShareFCMTokenRequest(
                rly_user_id=bob.id, fcm_token=token), timeout=10)

        empty = share("")
        self.assertEqual((empty.success, empty.error), (False, "empty FCM token"))
        shared = share(f"device-{uuid.uuid4()}")
        self.assertTrue(shared.success, shared.error)
        again = bob.register([])
        self.assertTrue(again.fcm_token_provided)
        self.assertEqual(again.fcm_status, pb.FCM_VALID)

    def test_global_share(self):
        stub = self.client("sharer").stub

        def share(key, data, options):
            return stub.ShareChannel(pb.ShareChannelRequest(
                uuid=key, data=data, expiration_minutes=5, options=options), timeout=10)

        def get(key):
            return stub.GetChannel(pb.GetChannelRequest(uuid=key), timeout=10)

        single, multi = str(uuid.uuid4()), str(uuid.uuid4())
        self.assertTrue(share(single, b"once", 1).success)
        self.assertTrue(share(multi, b"many", 2).success)
        first = get(single)
        self.assertEqual((first.success, first.data), (True, b"once"))
        self.assertEqual(get(single).error, "channel data not found or expired")
        for _ in range(2):
            self.assertEqual(get(multi).data, b"many")
        self.assertFalse(share(str(uuid.uuid4()), b"x", 3).success)
        self.assertEqual(share("", b"x", 0).error, "uuid cannot be empty")
        self.assertEqual(get("").error, "uuid cannot be empty")

    def test_attachment_upload_download_cancel(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        room = self.room(alice, bob)
        self.assertTrue(carol.register([]).success)
        data = os.urandom(5 * 1024 * 1024 + 123)
        transfer = f"att-{uuid.uuid4()}"
        piece = 1024 * 1024
        count = (len(data) + piece - 1) // piece

        def chunks():
            for i in range(count):
                c = pb.AttachmentChunk(transfer_id=transfer, sequence_number=i, total_chunks=count,
                                       chunk_data=data[i * piece:(i + 1) * piece])
                if i == 0:
                    c.from_rly_user_id, c.to_rly_chan_id = alice.id, room
                    c.total_bytes, c.metadata_json = len(data), '{"name":"blob.bin"}'
                yield c

        self.assertEqual(alice.stub.SendAttachment(chunks(), timeout=30).error, "")
        with self.assertRaises(grpc.RpcError) as again:
            alice.stub.SendAttachment(chunks(), timeout=30)
        self.assertEqual(again.exception.code(), grpc.StatusCode.ALREADY_EXISTS)

        def download(client, key=transfer):
            return list(client.stub.GetAttachment(pb.GetAttachmentRequest(
                transfer_id=key, rly_user_id=client.id), timeout=30))

        got = download(bob)
        self.assertGreaterEqual(len(got), 2, "larger than one message: several chunks")
        self.assertEqual(b"".join(c.chunk_data for c in got), data)
        self.assertEqual([c.sequence_number for c in got], list(range(len(got))))
        self.assertEqual({c.total_chunks for c in got}, {len(got)})
        self.assertEqual({c.transfer_id for c in got}, {transfer})
        self.assertEqual(got[0].total_bytes, len(data))

        def download_code(client, key=transfer):
            with self.assertRaises(grpc.RpcError) as refused:
                download(client, key)
            return refused.exception.code()

        self.assertEqual(download_code(carol), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(download_code(bob, f"att-{uuid.uuid4()}"), grpc.StatusCode.NOT_FOUND)

        def cancel(client):
            return client.stub.CancelAttachment(pb.CancelAttachmentRequest(
                transfer_id=transfer, rly_user_id=client.id), timeout=10).error

        self.assertEqual(cancel(bob), "attachment access denied")
        self.assertEqual(cancel(alice), "")
        self.assertEqual(download_code(bob), grpc.StatusCode.NOT_FOUND)

    def test_upload_cancelled_with_cancel_attachment_stores_nothing(self):
        alice, bob = self.client("alice"), self.client("bob")
        uploads = Uploads(alice, bob, self.room(alice, bob))
        transfer = f"att-{uuid.uuid4()}"
        call, go = uploads.open(transfer)
        cancelled = alice.stub.CancelAttachment(pb.CancelAttachmentRequest(
            transfer_id=transfer, rly_user_id=alice.id), timeout=10)
        self.assertEqual(cancelled.error, "")
        go.set()  # the upload's next chunk ends it
        with self.assertRaises(grpc.RpcError) as e:
            call.result()
        self.assertEqual(e.exception.code(), grpc.StatusCode.CANCELLED)
        self.assertEqual(uploads.download_code(transfer), grpc.StatusCode.NOT_FOUND)
        uploads.wait_for(transfer, grpc.StatusCode.OK)  # the ID is free again

    def test_health_check(self):
        channel = self.client("prober").channel
        self.assertEqual(health_check(channel).status, health_pb2.HealthCheckResponse.SERVING)


class LegacyCalls(EveryMethod, RelayCase):
    TLS = False

    def test_admin_token_places(self):
        stub = self.client("admin").stub
        suid = f"tokens-{uuid.uuid4()}"
        cases = [
            ("request field", ADMIN_TOKEN, (), None),
            ("bearer metadata", "", (("authorization", f"Bearer {ADMIN_TOKEN}"),), None),
            ("x-admin-token metadata", "", (("x-admin-token", ADMIN_TOKEN),), None),
            ("no token", "", (), grpc.StatusCode.UNAUTHENTICATED),
            ("wrong token", "not-" + ADMIN_TOKEN, (), grpc.StatusCode.UNAUTHENTICATED),
            ("wrong bearer", "", (("authorization", "Bearer nope"),),
             grpc.StatusCode.UNAUTHENTICATED),
        ]
        calls = [
            ("RegisterClient", lambda token, md: stub.RegisterClient(
                pb.RegisterRequest(user_uuid=suid, auth_token=token), metadata=md, timeout=10)),
            ("KnockKnock", lambda token, md: stub.KnockKnock(
                pb.KnockKnockRequest(user_uuid=suid, token=token), metadata=md, timeout=10)),
        ]
        for method, call in calls:
            for name, token, metadata, refused in cases:
                with self.subTest(method=method, token=name):
                    if refused is None:
                        self.assertTrue(call(token, metadata).success)
                        continue
                    with self.assertRaises(grpc.RpcError) as e:
                        call(token, metadata)
                    self.assertEqual(e.exception.code(), refused)


class TLSCalls(EveryMethod, RelayCase):
    TLS = True

    def test_connection_without_client_certificate_is_refused(self):
        channel = self.relay.channel(certificate=False)
        self.addCleanup(channel.close)
        with self.assertRaises(grpc.RpcError) as e:
            health_check(channel, timeout=5)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)

    def test_client_bound_to_its_certificate(self):
        alice, bob, mallory = self.client("alice"), self.client("bob"), self.client("mallory")
        room = self.room(alice, bob)
        taken = mallory.register([], suid=alice.suid)
        self.assertFalse(taken.success)
        self.assertEqual(taken.relay_client_id, 0)

        mallory.id = alice.id
        stream = mallory.stream()
        self.assertEqual(stream.wait_end(), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(mallory.send(room, b"in alice's name"), "Sender not found")
        self.assertFalse(mallory.ack(1 << 40).success)
        # Alice's own certificate still acts for her.
        self.assertEqual(alice.send(room, b"mine"), "")
        self.assertEqual(bob.stream().next().data, b"mine")

    def test_only_tls13_is_offered(self):
        identity = self.relay.export_identity()
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "client.crt"), os.path.join(d, "client.key")
            with open(cert, "wb") as f:
                f.write(identity.cert_pem)
            with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
                f.write(identity.key_pem)

            def handshake(protocol):
                return subprocess.run(
                    ["openssl", "s_client", protocol, "-alpn", "h2", "-connect", self.relay.target,
                     "-cert", cert, "-key", key], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20, text=True,
                    errors="replace")

            tls12 = handshake("-tls1_2")
            self.assertNotEqual(tls12.returncode, 0, tls12.stdout)
            self.assertIn("New, (NONE), Cipher is (NONE)", tls12.stdout)
            tls13 = handshake("-tls1_3")
            self.assertIn("New, TLSv1.3, Cipher is ", tls13.stdout)


if __name__ == "__main__":
    unittest.main()
