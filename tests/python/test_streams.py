"""Deadlines, cancels, superseded streams and the message size limit, from a Python
client; and in acknowledged delivery, a copy not acknowledged before its stream was
cancelled comes back on the next stream."""

import time
import unittest

import grpc

from relayproc import ADMIN_TOKEN, MAX_MESSAGE_BYTES, RelayCase, Uploads  # first: finds orvane_pb2
import orvane_pb2 as pb


class Streams(RelayCase):

    def test_stream_ends_at_its_deadline(self):
        bob = self.client("bob")
        bob.register([])
        started = time.monotonic()
        stream = bob.stream(timeout=1.0)
        stream.header()
        self.assertEqual(stream.wait_end(10), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertLess(time.monotonic() - started, 5)
        # The client can come back at once.
        again = bob.stream()
        again.header()
        again.cancel()

    def test_unary_with_expired_deadline(self):
        alice, bob = self.client("alice"), self.client("bob")
        room = self.room(alice, bob)
        knock = pb.KnockKnockRequest(user_uuid=alice.suid, token=ADMIN_TOKEN)
        # A deadline already past. (A timeout of 0 is not one: gRPC keeps deadlines to the
        # millisecond on both sides, and such a call is often answered in time.)
        with self.assertRaises(grpc.RpcError) as e:
            alice.stub.KnockKnock(knock, timeout=-0.5)
        self.assertEqual(e.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        # Deadlines that run out somewhere on the way, in the client or in the relay:
        # every answer is either the relay's or DEADLINE_EXCEEDED.
        codes = set()
        for n in range(30):
            try:
                alice.stub.SendMessage(pb.Message(from_rly_user_id=alice.id, to_rly_chan_id=room,
                                                  data=b"hurried", sender_counter=n),
                                       timeout=0.0005 * (n % 6))
                codes.add(grpc.StatusCode.OK)
            except grpc.RpcError as err:
                codes.add(err.code())
        self.assertLessEqual(codes, {grpc.StatusCode.OK, grpc.StatusCode.DEADLINE_EXCEEDED})
        # The same connection goes on serving.
        self.assertTrue(alice.stub.KnockKnock(knock, timeout=10).success)
        self.assertEqual(alice.send(room, b"in time"), "")

    def test_cancelled_stream_leaves_the_relay_serving(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        room = self.room(alice, bob, carol)
        watcher = carol.stream()
        watcher.header()
        for round_ in range(3):
            stream = bob.stream()
            stream.header()
            stream.cancel()
            self.assertEqual(stream.code, grpc.StatusCode.CANCELLED)
            self.assertEqual(alice.send(room, b"round-%d" % round_), "")
            self.assertEqual(watcher.next().data, b"round-%d" % round_)
        # Bob's next stream is served; what he missed while away may come as backlog
        # first, and the next message follows it.
        stream = bob.stream()
        stream.header()
        self.assertEqual(alice.send(room, b"after"), "")
        seen = []
        while not seen or seen[-1] != b"after":
            seen.append(stream.next().data)
        stream.cancel()
        self.assertEqual(watcher.next().data, b"after")
        watcher.cancel()

    def test_newer_stream_supersedes_the_older(self):
        alice, bob = self.client("alice"), self.client("bob")
        room = self.room(alice, bob)
        older = bob.stream()
        older.header()
        newer = bob.stream()
        newer.header()
        self.assertIn(older.wait_end(), (grpc.StatusCode.ABORTED, grpc.StatusCode.CANCELLED))
        self.assertEqual(alice.send(room, b"to the newer"), "")
        self.assertEqual(newer.next().data, b"to the newer")
        newer.cancel()

    def test_message_size_limit(self):
        big = 8 * 1024 * 1024
        alice = self.client("alice")
        bob = self.client("bob", options=[("grpc.max_receive_message_length", big)])
        room = self.room(alice, bob)
        near = bytes(range(256)) * ((MAX_MESSAGE_BYTES - 1024) // 256)

        # Queued while bob is away, then as backlog; then live.
        self.assertEqual(alice.send(room, near, counter=1), "")
        stream = bob.stream()
        stream.header()
        first = stream.next(timeout=30)
        self.assertEqual((len(first.data), first.sender_counter), (len(near), 1))
        self.assertEqual(first.data, near)
        self.assertEqual(alice.send(room, near, counter=2), "")
        second = stream.next(timeout=30)
        self.assertEqual((second.data == near, second.sender_counter), (True, 2))

        over = b"x" * (MAX_MESSAGE_BYTES + 1)
        with self.assertRaises(grpc.RpcError) as e:
            alice.send(room, over)
        self.assertEqual(e.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertTrue(stream.quiet(0.3), "the refused message reaches nobody")
        self.assertEqual(alice.send(room, b"small", counter=3), "")
        self.assertEqual(stream.next().data, b"small")
        stream.cancel()

    def test_upload_cancelled_by_the_client_stores_nothing(self):
        alice, bob = self.client("alice"), self.client("bob")
        uploads = Uploads(alice, bob, self.room(alice, bob))
        for n in range(20):
            transfer = f"att-{n}-{alice.suid}"
            call, go = uploads.open(transfer)
            call.cancel()
            go.set()
            self.assertEqual(uploads.download_code(transfer), grpc.StatusCode.NOT_FOUND,
                             f"upload {n}, cancelled after its first chunk, was stored")
            uploads.wait_for(transfer, grpc.StatusCode.OK)  # the ID is free again


class AckedDelivery(RelayCase):
    FLAGS = ("--acked-delivery",)

    def test_unacknowledged_copy_comes_back_on_the_next_stream(self):
        alice, bob = self.client("alice"), self.client("bob")
        room = self.room(alice, bob)
        stream = bob.stream()
        self.assertEqual(stream.header().get("total-count", "0"), "0")
        for n in (1, 2, 3):
            self.assertEqual(alice.send(room, b"m%d" % n, counter=n), "")
        live = stream.take(3)
        self.assertEqual([m.data for m in live], [b"m1", b"m2", b"m3"])
        seqs = [m.server_seq for m in live]
        self.assertTrue(all(s > 0 for s in seqs), f"every copy is numbered: {seqs}")
        self.assertEqual(seqs, sorted(set(seqs)))
        ack = bob.ack(seqs[0])
        self.assertEqual((ack.success, ack.cleared_count), (True, 1))
        stream.cancel()

        again = bob.stream()
        header = again.header()
        self.assertEqual(header.get("total-count"), "2", header)
        back = again.take(2)
        self.assertEqual([(m.data, m.server_seq) for m in back],
                         [(b"m2", seqs[1]), (b"m3", seqs[2])], "same copies, same numbers")
        self.assertTrue(again.quiet(0.3))
        ack = bob.ack(seqs[2])
        self.assertEqual((ack.success, ack.cleared_count), (True, 2))
        again.cancel()

        last = bob.stream()
        self.assertEqual(last.header().get("total-count", "0"), "0")
        self.assertTrue(last.quiet(0.3))
        last.cancel()


if __name__ == "__main__":
    unittest.main()
