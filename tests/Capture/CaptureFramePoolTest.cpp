#include "KestrunePlatform/Capture/CaptureFrame.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace kestrune;

namespace {

int64_t residentBytes() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(statm);
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

} // namespace

// A host makes a pool for every session and lives for weeks: the pictures of a session that ended must leave the
// process, even where memory allocated after them lives on.
TEST(CaptureFramePoolTest, ThePoolsMemoryLeavesTheProcessWithItsLastFrame) {
    constexpr int64_t poolBytes = int64_t(2752) * 2064 * 3 / 2 * 4;
    ASSERT_GT(residentBytes(), 0);
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        std::vector<uint8_t> livesOn;
        std::shared_ptr<CaptureFrame> last;
        const int64_t before = residentBytes();
        {
            CaptureFramePool pool(2752, 2064, 4);
            std::vector<std::shared_ptr<CaptureFrame>> frames;
            for (int i = 0; i < 4; ++i)
                frames.push_back(pool.acquire()); // painted, so in memory
            ASSERT_GT(residentBytes() - before, poolBytes * 9 / 10);
            livesOn.assign(1 << 20, 1);
            last = frames.back();
        }
        // The last frame outlives the pool object, as it does when the encoder still holds it.
        ASSERT_GT(residentBytes() - before, poolBytes * 9 / 10);
        last.reset();
        EXPECT_LT(residentBytes() - before, poolBytes / 10);
    }
}
