// The read window of the packet readers: every request sees the stream's own
// bytes, and a refill going on forwards reads only the bytes the window does
// not hold yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/packet_reader.h"
#include "support/mem_stream.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {
namespace {

// A memory stream that counts the bytes read from it.
class CountingStream final : public HVStream {
 public:
  explicit CountingStream(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(inner_.initialize(static_cast<uint32_t>(bytes.size()) + 16, 1.6f),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(inner_.open(), HV_STATUS_SUCCESS);
    EXPECT_EQ(inner_.write(bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<uint32_t>(bytes.size()));
  }
  bool isEOF() override { return inner_.isEOF(); }
  bool isOpen() override { return inner_.isOpen(); }
  HV_MUST_USE HVStatus open() override { return inner_.open(); }
  HV_MUST_USE HVStatus close() override { return inner_.close(); }
  uint32_t read(void* buffer, uint32_t count) override {
    const uint32_t got = inner_.read(buffer, count);
    bytesRead += got;
    return got;
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    return inner_.write(buffer, count);
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override { return inner_.seek(offset, origin); }
  int64_t tell() override { return inner_.tell(); }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return inner_.getLastError(); }
  const char* getID() override { return "counting"; }

  uint64_t bytesRead = 0;

 private:
  HVDynamicMemStream inner_;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  return bytes;
}

struct Request {
  int64_t position;
  uint64_t count;
};

struct WalkCase {
  const char* name;
  uint32_t sequentialAhead;
  uint32_t randomAhead;
  std::vector<Request> requests;
  // Bytes the stream gives at most over the walk.
  uint64_t mostRead;
};

TEST(PacketReadWindow, RequestsSeeTheStreamBytesAndForwardRefillsReadNothingTwice) {
  constexpr size_t kSize = 10000;
  const std::vector<uint8_t> bytes = pattern(kSize);
  const std::vector<WalkCase> cases = {
      // Blocks of 300 bytes back to back, each cut by the end of a 1000-byte
      // read-ahead in turn: the whole stream is read once.
      {"blocks across the window end", 1000, 0,
       [] {
         std::vector<Request> r;
         for (int64_t p = 0; p + 300 <= 9900; p += 300) r.push_back({p, 300});
         return r;
       }(),
       kSize},
      // Requests larger than the read-ahead, each starting inside the last.
      {"overlapping long requests", 256, 256,
       {{0, 700}, {500, 900}, {1300, 2000}, {3200, 50}, {3240, 3000}},
       6240 + 256},
      // A jump forwards and one back read afresh (from the jump's position).
      {"jumps", 512, 64, {{0, 100}, {5000, 100}, {5050, 700}, {200, 10}}, 512 + 100 + 700 + 64},
      // Up to the very end of the stream.
      {"to the end", 4096, 0, {{9000, 500}, {9400, 600}, {9999, 1}}, 1000 + 4096},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStream stream(bytes);
    HVOX3ReadWindow window;
    window.bind(&stream, static_cast<int64_t>(kSize));
    for (const Request& r : c.requests) {
      const uint8_t* got = nullptr;
      ASSERT_EQ(window.require(r.position, r.count, c.sequentialAhead, c.randomAhead, false, got),
                HV_STATUS_SUCCESS)
          << "at " << r.position;
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(got, got + r.count),
                std::vector<uint8_t>(bytes.begin() + r.position,
                                     bytes.begin() + r.position + static_cast<int64_t>(r.count)))
          << "at " << r.position;
      EXPECT_GE(window.heldFrom(r.position), r.count);
    }
    EXPECT_LE(stream.bytesRead, c.mostRead);
  }
}

TEST(PacketReadWindow, RequestsPastTheLimitOrTheStreamFail) {
  const std::vector<uint8_t> bytes = pattern(4000);
  CountingStream stream(bytes);
  HVOX3ReadWindow window;
  // The limit stands beyond the stream's end, as a payload length may claim.
  window.bind(&stream, 5000);
  const uint8_t* got = nullptr;
  ASSERT_EQ(window.require(3000, 800, 600, 0, false, got), HV_STATUS_SUCCESS);
  // Going on forwards past the stream's end: a short read.
  EXPECT_EQ(window.require(3500, 1000, 600, 0, false, got), HV_STATUS_OX3_READ_ERROR);
  EXPECT_EQ(got, nullptr);
  // Past the limit, and before the start.
  EXPECT_EQ(window.require(4900, 101, 0, 0, false, got), HV_STATUS_OX3_READ_ERROR);
  EXPECT_EQ(window.require(-1, 1, 0, 0, false, got), HV_STATUS_OX3_READ_ERROR);
  // The window is usable again afterwards, with the stream's own bytes.
  ASSERT_EQ(window.require(3990, 10, 600, 0, false, got), HV_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 10),
            std::vector<uint8_t>(bytes.begin() + 3990, bytes.end()));
}

}  // namespace
}  // namespace Halvern
