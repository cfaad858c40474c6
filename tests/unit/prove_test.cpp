// The re-reading round of the backup folder: which bucket a copy falls in, how far a run's share
// reaches, and what its state file holds.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/prove.h"

namespace {

using salvadex::BucketOf;
using salvadex::kBuckets;
using salvadex::kRoundRuns;
using salvadex::ParseRoundPlace;
using salvadex::RoundPlace;
using salvadex::RoundPlaceText;
using salvadex::ShareLength;

TEST(BucketOf, NamesTheFileSystemTakesForOneFallInOneBucket) {
  EXPECT_EQ(BucketOf(L"Vendor\\Skin.kvx"), BucketOf(L"VENDOR\\skin.KVX"));
  EXPECT_EQ(BucketOf(L"A\\\u00E7\u00E3o.kvx"), BucketOf(L"a\\\u00C7\u00C3O.KVX"));
  std::set<unsigned> buckets;
  for (int i = 0; i < 1000; ++i) {
    const unsigned bucket = BucketOf(L"A\\f" + std::to_wstring(i) + L".kvx");
    ASSERT_LT(bucket, kBuckets);
    buckets.insert(bucket);
  }
  // A thousand names over four thousand buckets: nearly all apart, as a spread digest puts them.
  EXPECT_GT(buckets.size(), 850u);
}

struct ShareCase {
  const char* what;
  std::vector<std::pair<unsigned, unsigned long long>> bytes;  // bucket, bytes
  unsigned start;
  unsigned length;
};

TEST(ShareLength, TakesWholeBucketsUntilAnEighthOfTheBytes) {
  const ShareCase cases[] = {
      {"nothing at all: one bucket", {}, 0, 1},
      {"one large file ahead: up to and with its bucket", {{10, 800}}, 0, 11},
      {"eight equal buckets: one a run",
       {{0, 100}, {1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}, {6, 100}, {7, 100}},
       0,
       1},
      {"less than an eighth in the first: the next too", {{0, 50}, {1, 50}, {2, 700}}, 0, 2},
      {"round the end of the buckets", {{kBuckets - 1, 5}, {0, 75}}, kBuckets - 1, 2},
      {"everything behind the start: all the way round", {{3, 80}}, 4, kBuckets},
  };
  for (const ShareCase& c : cases) {
    unsigned long long bytes[kBuckets] = {};
    unsigned long long total = 0;
    for (const auto& [bucket, size] : c.bytes) {
      bytes[bucket] += size;
      total += size;
    }
    EXPECT_EQ(ShareLength(bytes, c.start, total), c.length) << c.what;
  }
}

TEST(ShareLength, AnyRoundOfRunsInARowReadsEveryBucketThatHoldsBytes) {
  // Sizes spread as a plug-in tree's are: most small, a few large.
  unsigned long long bytes[kBuckets] = {};
  unsigned long long total = 0;
  for (unsigned i = 0; i < 3000; ++i) {
    const unsigned long long size = i % 97 == 0 ? 5'000'000 : 1'000 + (i * 7919) % 60'000;
    bytes[BucketOf(L"P\\" + std::to_wstring(i) + L".kvx")] += size;
    total += size;
  }
  for (const unsigned first : {0u, 1234u, kBuckets - 3}) {
    // Where a round starts depends on the runs before it: every start is some run's.
    std::vector<bool> read(kBuckets, false);
    unsigned start = first;
    for (int run = 0; run < kRoundRuns; ++run) {
      const unsigned length = ShareLength(bytes, start, total);
      for (unsigned b = 0; b < length; ++b) read[(start + b) % kBuckets] = true;
      start = (start + length) % kBuckets;
    }
    for (unsigned b = 0; b < kBuckets; ++b) {
      EXPECT_TRUE(read[b] || bytes[b] == 0) << "bucket " << b << " from " << first;
    }
  }
}

struct PlaceCase {
  const char* text;
  std::optional<unsigned> start;  // none: the text holds no place
  std::vector<unsigned> unread;
};

TEST(ParseRoundPlace, TakesOnlyAPlaceThisBuildWrote) {
  const PlaceCase cases[] = {
      {"0/4096\r\n", 0u, {}},
      {"4095/4096\r\n", 4095u, {}},
      {"12/4096", 12u, {}},
      {"12/4096\n", 12u, {}},
      {"12/4096\r\n7 4095 30\r\n", 12u, {7, 30, 4095}},
      {"", std::nullopt, {}},
      {"garbage", std::nullopt, {}},
      {"4096/4096\r\n", std::nullopt, {}},
      {"5000/4096\r\n", std::nullopt, {}},
      {"99999999999999999999/4096\r\n", std::nullopt, {}},
      {"-1/4096\r\n", std::nullopt, {}},
      {"12/1000\r\n", std::nullopt, {}},
      {"12/40960\r\n", std::nullopt, {}},
      {" 12/4096\r\n", std::nullopt, {}},
      {"12/4096 \r\n", std::nullopt, {}},
      {"12/4096\r\n\r\n", std::nullopt, {}},
      {"12/4096\r\n7 4096\r\n", std::nullopt, {}},
      {"12/4096\r\n7 7\r\n", std::nullopt, {}},
      {"12/4096\r\n7  8\r\n", std::nullopt, {}},
      {"12/4096\r\n7\r\nmore", std::nullopt, {}},
      {"12/4096\r\n7 x\r\n", std::nullopt, {}},
  };
  for (const PlaceCase& c : cases) {
    const std::optional<RoundPlace> place = ParseRoundPlace(c.text);
    ASSERT_EQ(place.has_value(), c.start.has_value()) << c.text;
    if (!place) continue;
    EXPECT_EQ(place->start, *c.start) << c.text;
    std::vector<unsigned> unread;
    for (unsigned b = 0; b < kBuckets; ++b) {
      if (place->unread.test(b)) unread.push_back(b);
    }
    EXPECT_EQ(unread, c.unread) << c.text;
  }
}

TEST(RoundPlaceText, IsReadBackAsThePlaceItWasWrittenFrom) {
  RoundPlace few;
  few.start = 17;
  few.unread.set(0);
  few.unread.set(2048);
  RoundPlace all;
  all.start = kBuckets - 1;
  all.unread.set();
  for (const RoundPlace& place : {RoundPlace{}, few, all}) {
    const std::string text = RoundPlaceText(place);
    const std::optional<RoundPlace> back = ParseRoundPlace(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->start, place.start);
    EXPECT_EQ(back->unread, place.unread);
  }
  EXPECT_EQ(RoundPlaceText(few), "17/4096\r\n0 2048\r\n");
  // What an earlier build reads: its first line alone, as it always was.
  EXPECT_EQ(RoundPlaceText(RoundPlace{}), "0/4096\r\n");
}

}  // namespace
