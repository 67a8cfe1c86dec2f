/*
 * Tests the attachment store through its free functions. Each test starts from a fresh Init with
 * logging off and the store's clock replaced by fakeNow, which moves only through advance. The
 * fixture's reserve and blob helpers make reservations and blobs stamped with that clock. The
 * tests then check the returned errors and AttachmentStats counters, often against HeldBytes
 * worked out by hand (the data plus twice the ID length). They cover ticket ownership across
 * cancel, retired blobs held by downloads, membership checks, the real-time cleanup worker and
 * concurrent use by several threads.
 */
#include "bloc/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "tests/support/capture.h"
#include "tests/support/timing.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The store's clock in these tests: a fixed point moved by hand.
std::atomic<AttachmentClock::rep> fakeNowTicks{0};
// The time point is built from the tick count alone, so ages in these tests are exact sums of what
// advance added.
AttachmentClock::time_point fakeNow() {
  return AttachmentClock::time_point(AttachmentClock::duration(fakeNowTicks.load()));
}
void advance(AttachmentClock::duration d) { fakeNowTicks += d.count(); }

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    testsupport::StdoutCapture quiet;
    Init({});
    utilz::LogLevel = utilz::kLogNone;
    fakeNowTicks = AttachmentClock::duration(1000h).count();
    // The clock is set after Init, so every blob made by the helper below is stamped on the fake
    // clock.
    SetAttachmentClockForTest(fakeNow);
  }
  void TearDown() override { ResetForTest(); }

  // Reserves `id` for `user`; the ticket, or 0 with the refusal in *err.
  static UploadTicket reserve(const std::string& id, uint32_t user, utilz::Error* err = nullptr) {
    UploadTicket t = 0;
    utilz::Error e = ReserveAttachmentUpload(id, user, &t);
    if (err) *err = e;
    // A granted ticket is never 0, so 0 marks a refusal.
    return e ? 0 : t;
  }

  static AttachmentBlobPtr blob(const std::string& id, size_t bytes, uint32_t from = 1,
                                uint32_t channel = 1) {
    auto b = std::make_shared<AttachmentBlob>();
    b->TransferID = id;
    b->ChannelID = channel;
    b->FromUserID = from;
    b->Data.assign(bytes, 'x');
    // CreatedAt comes from AttachmentNow, so advance sets the blob's age.
    b->CreatedAt = AttachmentNow();
    return b;
  }
};

TEST_F(AttachmentsTest, ErrorsAreDistinctFixedValues) {
  const utilz::Error all[] = {ErrAttachmentAlreadyExists, ErrAttachmentStorageFull,
                              ErrAttachmentUploadLimit, ErrAttachmentUnauthorized,
                              ErrAttachmentInvalidRequest};
  for (size_t i = 0; i < std::size(all); ++i) {
    // Is holds only on the diagonal: each sentinel equals itself and no other.
    for (size_t j = 0; j < std::size(all); ++j) EXPECT_EQ(all[i].Is(all[j]), i == j);
  }
  EXPECT_EQ(ErrAttachmentUploadLimit.message(), "attachment upload limit exceeded");
  EXPECT_FALSE(utilz::Error::New("attachment access denied").Is(ErrAttachmentUnauthorized))
      << "the same text is not the same error";
}

TEST_F(AttachmentsTest, ReservationsAreCountedPerUser) {
  // User 7's ten reservations reach the limit, so the eleventh is refused, while user 8 has a
  // count of its own.
  Config.AttachmentMaxConcurrentUploads = 10;
  std::map<std::string, UploadTicket> tickets;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "a" + std::to_string(i);
    tickets[id] = reserve(id, 7);
    ASSERT_NE(tickets[id], 0u) << i;
  }
  utilz::Error err;
  reserve("a10", 7, &err);
  EXPECT_TRUE(err.Is(ErrAttachmentUploadLimit));
  tickets["b0"] = reserve("b0", 8);
  EXPECT_NE(tickets["b0"], 0u) << "another user is not affected";

  // Freeing a3 drops user 7 to 9 reservations, which leaves room for exactly one more.
  ReleaseAttachmentUpload("a3", tickets["a3"]);
  tickets["a10"] = reserve("a10", 7);
  EXPECT_NE(tickets["a10"], 0u);
  reserve("a11", 7, &err);
  EXPECT_TRUE(err.Is(ErrAttachmentUploadLimit));

  // An unknown ID and a mismatched ticket both free nothing, so 11 reservations remain: 10 of user
  // 7 and 1 of user 8.
  ReleaseAttachmentUpload("never-reserved", 1);
  ReleaseAttachmentUpload("a4", tickets["a5"]);  // not a4's ticket: frees nothing
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.reservations, 11u);
  EXPECT_EQ(st.uploaders, 2u);

  // The map still holds a3's old ticket; releasing it again is a no-op.
  for (const auto& [id, t] : tickets) ReleaseAttachmentUpload(id, t);
  st = AttachmentStats();
  EXPECT_EQ(st.reservations, 0u);
  EXPECT_EQ(st.uploaders, 0u) << "a user without reservations has no entry";
}

TEST_F(AttachmentsTest, ReserveRefusals) {
  ASSERT_FALSE(StoreAttachment(blob("stored", 3, 5)));
  ASSERT_NE(reserve("busy", 5), 0u);
  // 128 bytes is the largest ID accepted; the case list below tries 129.
  ASSERT_NE(reserve(std::string(kMaxTransferIDBytes, 'i'), 5), 0u) << "the longest ID";
  struct Case {
    std::string id;
    uint32_t user;
    utilz::Error want;
  };
  const Case cases[] = {
      {"", 5, ErrAttachmentInvalidRequest},      {"x", 0, ErrAttachmentInvalidRequest},
      {std::string(kMaxTransferIDBytes + 1, 'i'), 5, ErrAttachmentInvalidRequest},
      {"stored", 5, ErrAttachmentAlreadyExists},  // even for its uploader
      {"busy", 5, ErrAttachmentAlreadyExists},   {"busy", 6, ErrAttachmentAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + std::to_string(c.user));
    utilz::Error err;
    EXPECT_EQ(reserve(c.id, c.user, &err), 0u);
    EXPECT_TRUE(err.Is(c.want));
  }
  // Only "busy" and the 128-byte ID remain reserved, because every refused reserve adds nothing.
  EXPECT_EQ(AttachmentStats().reservations, 2u);
}

TEST_F(AttachmentsTest, StoreKeepsTheTotalWithinItsLimit) {
  // Each blob costs its data and its transfer ID twice (in the blob and as the key).
  Config.AttachmentMaxTotalBytes = (60 + 10) + (40 + 10);
  ASSERT_FALSE(StoreAttachment(blob("sixty", 60)));
  UploadTicket t = reserve("forty", 1);
  EXPECT_FALSE(StoreAttachment(blob("forty", 40), t)) << "reaching the limit exactly is allowed";
  EXPECT_EQ(AttachmentStats().reservations, 0u) << "a store frees its reservation";

  t = reserve("one", 1);
  // "one" would add 1 + 2×3 = 7, giving 127, which is over 120.
  EXPECT_TRUE(StoreAttachment(blob("one", 1), t).Is(ErrAttachmentStorageFull));
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.blobs, 2u);
  EXPECT_EQ(st.totalBytes, 120);
  EXPECT_EQ(st.reservations, 0u) << "a refused store frees the reservation";
  EXPECT_EQ(GetAttachment("one"), nullptr);
}

TEST_F(AttachmentsTest, StoreRefusals) {
  ASSERT_FALSE(StoreAttachment(blob("id", 4)));
  ASSERT_NE(reserve("id2", 1), 0u);

  EXPECT_TRUE(StoreAttachment(nullptr).Is(ErrAttachmentInvalidRequest));
  EXPECT_TRUE(StoreAttachment(blob("", 1)).Is(ErrAttachmentInvalidRequest));
  EXPECT_TRUE(StoreAttachment(blob(std::string(kMaxTransferIDBytes + 1, 'i'), 1))
                  .Is(ErrAttachmentInvalidRequest));
  // The id2 reservation survives, because invalid stores return before freeing anything.
  EXPECT_EQ(AttachmentStats().reservations, 1u) << "an invalid store frees nothing";

  // A second store under a stored ID is refused; the first stays.
  AttachmentBlobPtr first = GetAttachment("id");
  EXPECT_TRUE(StoreAttachment(blob("id", 9)).Is(ErrAttachmentAlreadyExists));
  EXPECT_EQ(GetAttachment("id"), first);
  // "id" costs 4 data bytes plus 2×2 for its ID, which is 8; the refused 9-byte blob adds nothing.
  EXPECT_EQ(AttachmentStats().totalBytes, 4 + 4);
}

TEST_F(AttachmentsTest, CleanupRemovesOnlyWhatIsOlderThanTheTimeToLive) {
  // Timeline: "old" is made at T, "exact" at T+1ns and "new" at T+1ns+1h, which is also the
  // current time.
  ASSERT_FALSE(StoreAttachment(blob("old", 10)));
  advance(1ns);
  ASSERT_FALSE(StoreAttachment(blob("exact", 20)));
  advance(1h);
  ASSERT_FALSE(StoreAttachment(blob("new", 30)));
  ASSERT_NE(reserve("reserved", 1), 0u);

  // A ttl of 0 or less removes nothing, even though every blob is older than that.
  EXPECT_EQ(CleanupExpiredAttachments(0ns), 0);
  EXPECT_EQ(CleanupExpiredAttachments(-1h), 0);
  EXPECT_EQ(AttachmentStats().blobs, 3u);

  // "exact" is exactly one hour old, "old" a nanosecond more.
  EXPECT_EQ(CleanupExpiredAttachments(1h), 1);
  EXPECT_EQ(GetAttachment("old"), nullptr);
  EXPECT_NE(GetAttachment("exact"), nullptr);
  AttachmentStoreStats st = AttachmentStats();
  // "exact" costs 20 + 2×5 and "new" costs 30 + 2×3; the 16 bytes of "old" are gone at once
  // because nothing held it.
  EXPECT_EQ(st.totalBytes, (20 + 10) + (30 + 6));
  EXPECT_EQ(st.reservations, 1u) << "reservations never expire";

  // "exact" is now 1h+1ns old, so it goes too and only the 36 bytes of "new" remain.
  advance(1ns);
  EXPECT_EQ(CleanupExpiredAttachments(1h), 1);
  EXPECT_EQ(AttachmentStats().totalBytes, 30 + 6);
}

TEST_F(AttachmentsTest, CancelByTheUploaderOnly) {
  ASSERT_FALSE(StoreAttachment(blob("mine", 5, /*from=*/1)));
  ASSERT_FALSE(StoreAttachment(blob("anyone", 6, /*from=*/0)));
  const UploadTicket uploading = reserve("uploading", 1);
  ASSERT_NE(uploading, 0u);
  struct Case {
    std::string id;
    uint32_t user;
    utilz::Error want;  // empty: success
  };
  // Order matters: user 2 is refused on "mine" and "uploading" before user 1 removes or cancels
  // them, while "anyone" has uploader 0 and so user 2 may remove it.
  const Case cases[] = {
      {"", 1, ErrAttachmentInvalidRequest},
      {"mine", 0, ErrAttachmentInvalidRequest},
      {"unknown", 1, {}},
      {"mine", 2, ErrAttachmentUnauthorized},
      {"uploading", 2, ErrAttachmentUnauthorized},
      {"anyone", 2, {}},
      {"mine", 1, {}},
      {"uploading", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + std::to_string(c.user));
    utilz::Error err = CancelAttachment(c.id, c.user);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.blobs, 0u);
  EXPECT_EQ(st.totalBytes, 0);
  // Cancelling the upload only marked it; its own Release below frees it.
  EXPECT_EQ(st.reservations, 1u) << "a cancelled upload keeps its reservation until it ends";
  EXPECT_TRUE(AttachmentUploadCancelled("uploading", uploading));
  ReleaseAttachmentUpload("uploading", uploading);
  EXPECT_EQ(AttachmentStats().reservations, 0u);
}

TEST_F(AttachmentsTest, AFetchedBlobOutlivesItsRemoval) {
  auto b = std::make_shared<AttachmentBlob>();
  b->TransferID = "t";
  b->FromUserID = 1;
  // The bytes take the values i mod 256, so the comparison below would catch any byte that
  // changed.
  for (int i = 0; i < 1000; ++i) b->Data.push_back(static_cast<char>(i));
  const std::string want = b->Data;
  ASSERT_FALSE(StoreAttachment(b));
  // Dropping the test's reference leaves the store as the only holder before the fetch.
  b.reset();

  AttachmentBlobPtr fetched = GetAttachment("t");
  ASSERT_NE(fetched, nullptr);
  // The fetched pointer is still held, so the cancel sends the blob to retired instead of freeing
  // it.
  ASSERT_FALSE(CancelAttachment("t", 1));
  EXPECT_EQ(GetAttachment("t"), nullptr);
  EXPECT_EQ(fetched->Data, want) << "every byte is still there for the download";
}

// Reservations belong to their uploads: a cancelled upload stores nothing, keeps
// counting against its user's limit until it ends, and nobody else's exit frees it.
TEST_F(AttachmentsTest, ACancelledUploadStoresNothingAndOnlyItsOwnExitFreesIt) {
  Config.AttachmentMaxConcurrentUploads = 2;
  // Two reservations fill user 1's limit of 2.
  const UploadTicket first = reserve("t1", 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(reserve("t2", 1), 0u);
  EXPECT_FALSE(AttachmentUploadCancelled("t1", first));
  ASSERT_FALSE(CancelAttachment("t1", 1));
  EXPECT_TRUE(AttachmentUploadCancelled("t1", first));

  utilz::Error err;
  EXPECT_EQ(reserve("t3", 1, &err), 0u);
  EXPECT_TRUE(err.Is(ErrAttachmentUploadLimit)) << "the cancelled upload still counts";
  // The ID stays reserved while its upload is cancelled, so another user cannot take it.
  EXPECT_EQ(reserve("t1", 2, &err), 0u);
  EXPECT_TRUE(err.Is(ErrAttachmentAlreadyExists));
  // first + 100 is not t1's ticket, so nothing is freed.
  ReleaseAttachmentUpload("t1", first + 100);  // another upload's exit under the same ID
  EXPECT_EQ(AttachmentStats().reservations, 2u);

  // Storing with the cancelled ticket is refused and frees the reservation, leaving only t2.
  EXPECT_TRUE(StoreAttachment(blob("t1", 10), first).Is(ErrAttachmentCancelled));
  EXPECT_EQ(GetAttachment("t1"), nullptr);
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.reservations, 1u) << "the refused store ended the upload";
  EXPECT_EQ(st.totalBytes, 0);

  // A new upload under the freed ID is not disturbed by the old ticket.
  const UploadTicket again = reserve("t1", 1);
  ASSERT_NE(again, 0u);
  ReleaseAttachmentUpload("t1", first);
  // The old ticket no longer matches t1's reservation, so it reads as cancelled while the new one
  // does not.
  EXPECT_TRUE(AttachmentUploadCancelled("t1", first));
  EXPECT_FALSE(AttachmentUploadCancelled("t1", again));
  EXPECT_FALSE(StoreAttachment(blob("t1", 10), again));
}

// A removed attachment that a download still holds counts against the total until the
// download lets it go: cancel or expiry cannot make room that is still in use.
TEST_F(AttachmentsTest, RemovedBlobsCountUntilTheirLastDownloadEnds) {
  // The limit is 204, room for two 100-byte blobs with 1-byte IDs (102 each).
  Config.AttachmentMaxTotalBytes = 2 * (100 + 2);
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> remove;
  } cases[] = {
      {"cancel", [](const std::string& id) { ASSERT_FALSE(CancelAttachment(id, 1)); }},
      {"expiry",
       [](const std::string&) {
         // "a" is now 2h old. The blobs of the earlier case were cancelled, so only "a" is
         // removed.
         advance(2h);
         ASSERT_EQ(CleanupExpiredAttachments(1h), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty store, because the earlier case cancelled "b" and "c" and
    // dropped its download of "a".
    ASSERT_FALSE(StoreAttachment(blob("a", 100)));
    AttachmentBlobPtr download = GetAttachment("a");
    c.remove("a");
    EXPECT_EQ(GetAttachment("a"), nullptr);
    AttachmentStoreStats st = AttachmentStats();
    EXPECT_EQ(st.blobs, 0u);
    EXPECT_EQ(st.retired, 1u);
    // The retired "a" still counts: 100 + 2×1 = 102.
    EXPECT_EQ(st.totalBytes, 102);

    // "b" brings the total to 204, exactly the limit.
    ASSERT_FALSE(StoreAttachment(blob("b", 100)));
    // "c" would add 1 + 2×1 = 3, giving 207.
    EXPECT_TRUE(StoreAttachment(blob("c", 1)).Is(ErrAttachmentStorageFull));
    download.reset();  // the download ends
    // Store's sweep drops the 102 bytes of "a" first, so "c" fits and the total becomes 102 + 3.
    EXPECT_FALSE(StoreAttachment(blob("c", 1)));
    st = AttachmentStats();
    EXPECT_EQ(st.retired, 0u);
    EXPECT_EQ(st.totalBytes, 102 + 3);
    ASSERT_FALSE(CancelAttachment("b", 1));
    ASSERT_FALSE(CancelAttachment("c", 1));
    EXPECT_EQ(AttachmentStats().totalBytes, 0) << "nothing held: freed at once";
  }
}

TEST_F(AttachmentsTest, MembershipChecks) {
  SomebodyPtr member = ClientHelloTrusted("member", "", "", {"room"}, {}, {{}});
  SomebodyPtr outsider = ClientHelloTrusted("outsider", "", "", {"other"}, {}, {{}});
  ASSERT_TRUE(member && outsider);
  const uint32_t room = 1;
  struct Case {
    std::string name;
    uint32_t user, channel;
    utilz::Error want;
  };
  const Case cases[] = {
      {"member", member->ID, room, {}},
      {"not a member", outsider->ID, room, ErrAttachmentUnauthorized},
      {"unknown user", 99, room, ErrAttachmentUnauthorized},
      {"unknown channel", member->ID, 99, ErrAttachmentUnauthorized},
      {"user 0", 0, room, ErrAttachmentInvalidRequest},
      {"channel 0", member->ID, 0, ErrAttachmentInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checks apply the same rule, so every case runs through each of them.
    for (auto check : {ValidateAttachmentSender, ValidateAttachmentReceiver}) {
      utilz::Error err = check(c.user, c.channel);
      EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(c.want)) << err.message();
      if (c.want) {
        EXPECT_TRUE(err.Is(c.want));
      }
    }
  }
  // After the channel is removed, the receiver check still passes.
  ASSERT_FALSE(RemoveChannel(member->ID, "room"));
  EXPECT_FALSE(ValidateAttachmentReceiver(member->ID, room)) << "the deleted mark is ignored";
}

TEST_F(AttachmentsTest, InitStartsWithAnEmptyStore) {
  ASSERT_FALSE(StoreAttachment(blob("a", 3)));
  ASSERT_NE(reserve("b", 1), 0u);
  {
    testsupport::StdoutCapture quiet;
    // Calling Init again empties the store of the blob and the reservation made above.
    Init({});
  }
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.blobs, 0u);
  EXPECT_EQ(st.totalBytes, 0);
  EXPECT_EQ(st.reservations, 0u);
}

TEST_F(AttachmentsTest, CleanupWorkerRunsOneIntervalAfterStartThenEveryInterval) {
  // This test uses the real steady clock with a 1ns TTL, so any blob has expired by the first run.
  SetAttachmentClockForTest(nullptr);
  intervals.attachmentCleanup = 300ms * testsupport::kSlowdown;
  Config.AttachmentTTL = 1ns;
  utilz::LogLevel = utilz::kLogVerbose;
  testsupport::StdoutCapture log;
  ASSERT_FALSE(StoreAttachment(blob("first", 1)));
  StartAttachmentCleanup();
  StartAttachmentCleanup();  // no second worker
  // Waiting a third of the interval stays before the first run.
  std::this_thread::sleep_for(intervals.attachmentCleanup / 3);
  EXPECT_NE(GetAttachment("first"), nullptr) << "no run at start";

  auto waitGone = [](const std::string& id) {
    // waitGone polls every 10ms for up to 10s times the slowdown factor.
    auto until = std::chrono::steady_clock::now() + 10s * testsupport::kSlowdown;
    while (GetAttachment(id) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return GetAttachment(id) == nullptr;
  };
  EXPECT_TRUE(waitGone("first"));
  // A second blob, removed on a later tick, shows that the worker repeats.
  ASSERT_FALSE(StoreAttachment(blob("second", 1)));
  EXPECT_TRUE(waitGone("second")) << "and again on the next tick";
  ResetForTest();  // stops the worker before the capture ends
  std::string out = log.Take();
  EXPECT_THAT(out, HasSubstr("[V][AttachmentCleanup] Cleaned up 1 expired attachments\n"));
}

// Many users reserving, storing and cancelling at once keep the counters consistent.
TEST_F(AttachmentsTest, ConcurrentUseKeepsTheInvariants) {
  // There are 3 reservations per user, and the 1 MiB total is far above seven blobs of under 300
  // data bytes each, so no store is refused for size.
  Config.AttachmentMaxConcurrentUploads = 3;
  Config.AttachmentMaxTotalBytes = 1 << 20;
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const uint32_t user = static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        // The seven IDs are shared, so a reserve that collides returns 0 and that round is
        // skipped.
        std::string id = "t" + std::to_string(i % 7);  // shared between threads
        const UploadTicket t = reserve(id, user);
        if (t == 0) continue;
        // Each of the three endings frees the reservation: a release, a store that succeeds or is
        // refused, or a cancel followed by a refused store.
        switch (i % 3) {
          case 0:
            ReleaseAttachmentUpload(id, t);
            break;
          case 1:
            (void)StoreAttachment(blob(id, static_cast<size_t>(i), user), t);
            break;
          default:
            (void)CancelAttachment(id, user);
            // While this thread holds the reservation no other thread can store the ID, so the
            // cancel finds the reservation and marks it, and the store must then refuse.
            EXPECT_TRUE(StoreAttachment(blob(id, 1, user), t).Is(ErrAttachmentCancelled));
        }
        // Every fifth round removes whatever is stored under the ID, possibly another thread's
        // blob, using its uploader's ID.
        if (AttachmentBlobPtr b = GetAttachment(id); b && i % 5 == 0) {
          (void)CancelAttachment(id, b->FromUserID);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the joins no download holds a blob, and Stats sweeps the retired list, so the total must
  // equal the stored blobs' HeldBytes.
  int64_t sum = 0;
  size_t stored = 0;
  for (int i = 0; i < 7; ++i) {
    if (AttachmentBlobPtr b = GetAttachment("t" + std::to_string(i))) {
      sum += b->HeldBytes();
      ++stored;
    }
  }
  AttachmentStoreStats st = AttachmentStats();
  EXPECT_EQ(st.totalBytes, sum);
  EXPECT_EQ(st.blobs, stored);
  EXPECT_EQ(st.reservations, 0u);
  EXPECT_EQ(st.uploaders, 0u);
}

}  // namespace
}  // namespace bloc
