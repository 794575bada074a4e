// libavcodec's own messages: warnings and errors reach the host's log as "codec:" lines, the rest is dropped, and
// nothing reaches standard error; the encoder chosen is said once, with why the others were not.
#include "KestrunePlatform/Encode/LibavLog.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

using namespace kestrune;

namespace {

// Collects what the log passes on while a test runs. The lock is there because codec messages may
// come from an encoder's threads as well as from the test's own.
class LibavLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibavLog::install([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(line);
        });
    }
    void TearDown() override {
        // The installed function captures this fixture, which is destroyed after its test. An
        // empty one takes its place so that a later message can't reach a dead object.
        LibavLog::install([](const std::string&) {});
    }
    // Takes the lines out as it returns them, so the next call sees just what was logged since.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(lines, {});
    }

    std::mutex lock;
    std::vector<std::string> lines;
};

// Standard error (fd 2) of this process, sent to a file while it lives.
class CapturedStandardError {
public:
    CapturedStandardError() : file_(folder_.path() / "stderr") {
        // Keeps a second descriptor for the real standard error, so it can be put back after fd 2
        // has been pointed at the file.
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() { restore(); }
    // May be called more than once: the first call puts fd 2 back and sets `saved_` to -1, and
    // later ones, such as the destructor's, merely read the file again.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Declared before `file_`, whose path is built from it; members are initialised in the order
    // of declaration.
    kestrune::testing::TemporaryFolder folder_{"libav-stderr"};
    std::filesystem::path file_;
    int saved_ = -1;
};

} // namespace

TEST_F(LibavLogTest, WarningsAndErrorsBecomeCodecLinesAndTheRestIsDropped) {
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(x264, nullptr);
    // The context is never opened. It serves as the sender of the messages, and its codec gives
    // them the "libx264" in the expected lines.
    AVCodecContext* context = avcodec_alloc_context3(x264);
    ASSERT_NE(context, nullptr);
    struct Case {
        const char* name;
        std::function<void()> log;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a warning", [&] { av_log(context, AV_LOG_WARNING, "slow %s\n", "frame"); }, {"codec: libx264: slow frame"}},
        {"an error", [&] { av_log(context, AV_LOG_ERROR, "broken\n"); }, {"codec: libx264: broken"}},
        {"a fatal error", [&] { av_log(context, AV_LOG_FATAL, "gone\n"); }, {"codec: libx264: gone"}},
        {"no component",
         [&] { av_log(nullptr, AV_LOG_WARNING, "Cannot load %s\n", "libcuda.so.1"); },
         {"codec: Cannot load libcuda.so.1"}},
        {"statistics and chatter",
         [&] {
             av_log(context, AV_LOG_INFO, "frame I:1     Avg QP:27.96  size: 39734\n");
             av_log(context, AV_LOG_VERBOSE, "using cpu capabilities\n");
             av_log(context, AV_LOG_DEBUG, "debug\n");
         },
         {}},
        {"a line in pieces, and two in one",
         [&] {
             // A message is held until its line break arrives, and the carriage return is removed
             // with it. One call with two breaks gives two lines, each with the full prefix.
             av_log(context, AV_LOG_WARNING, "first ");
             av_log(context, AV_LOG_WARNING, "half\r\n");
             av_log(context, AV_LOG_WARNING, "one\ntwo\n");
         },
         {"codec: libx264: first half", "codec: libx264: one", "codec: libx264: two"}},
    };
    CapturedStandardError standardError;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.log();
        EXPECT_EQ(taken(), c.expected);
    }
    // Standard error is put back before the comparison, which must find that nothing was written
    // there during the cases.
    EXPECT_EQ(standardError.restore(), "");
    avcodec_free_context(&context);
}

TEST_F(LibavLogTest, SessionsSayOnceWhichEncoderIsUsedAndPrintNothing) {
    CapturedStandardError standardError;
    // Two sessions with the same codec and settings, so a choice that was reported per session
    // would show up twice.
    for (int run = 0; run < 2; ++run) {
        LibavEncoderBackend backend;
        EncoderSettings settings;
        settings.averageBitRate = 4'000'000;
        settings.expectedFrameRate = 60;
        settings.maxKeyFrameInterval = 3600;
        auto created = backend.createSession(VideoCodec::h264, 320, 180, {}, settings);
        ASSERT_TRUE(created.session);
        // Hides the fixture's `lock` on purpose of scope: this one guards `delivered` alone, while
        // log lines still go through the fixture's own.
        std::mutex lock;
        std::condition_variable done;
        int delivered = 0;
        for (int i = 0; i < 10; ++i)
            created.session->encode(std::make_shared<PixelBuffer>(PixelBuffer::black(320, 180)), i, i == 0,
                                    [&](int32_t, std::optional<EncodedSample>) {
                                        std::lock_guard<std::mutex> guard(lock);
                                        ++delivered;
                                        done.notify_all();
                                    });
        std::unique_lock<std::mutex> guard(lock);
        // Waits for the ten callbacks before `delivered`, `lock` and `done` go out of scope,
        // because the callbacks refer to them.
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(20), [&] { return delivered == 10; }));
        // Released before the session is closed, since a callback would need the same mutex.
        guard.unlock();
        created.session.reset(); // libx264 reports its statistics as it closes
    }
    const std::string printed = standardError.restore();
    EXPECT_EQ(printed, "");

    const auto said = taken();
    int choices = 0;
    for (const auto& line : said) {
        EXPECT_TRUE(line.starts_with("codec: ") || line.starts_with("encoder: ")) << line;
        EXPECT_EQ(line.find("kb/s"), std::string::npos) << line; // x264's statistics
        // Lines other than the choice are skipped once their prefix is checked; the two reasons
        // below are expected in the choice alone.
        if (!line.starts_with("encoder: using libx264 for h264 (software)")) continue;
        ++choices;
        // The hardware encoders tried first, each with its reason.
        EXPECT_NE(line.find("; h264_vaapi unavailable: "), std::string::npos) << line;
        EXPECT_NE(line.find("; h264_nvenc unavailable: "), std::string::npos) << line;
    }
    // One line for two sessions. The message prints what was logged, to show whether the line was
    // missing or repeated.
    EXPECT_EQ(choices, 1) << ::testing::PrintToString(said);
}

TEST_F(LibavLogTest, TheChoiceSaysWhyEachEncoderWasNotUsed) {
    LibavLog::Choice none("hevc");
    // With nothing logged during the attempt, this error code gets a sentence of its own instead
    // of the library's general text.
    none.attempt("hevc_vaapi", [] { return AVERROR(ENODEV); });
    // An error logged during the attempt becomes the reason in place of the returned code, which
    // says less. The information line after it must not replace it.
    none.attempt("hevc_nvenc", [] {
        av_log(nullptr, AV_LOG_ERROR, "Cannot load libcuda.so.1\n");
        av_log(nullptr, AV_LOG_INFO, "not a reason\n");
        return AVERROR_EXTERNAL;
    });
    EXPECT_EQ(none.text(), "encoder: no encoder for hevc; hevc_vaapi unavailable: no VA-API render node in /dev/dri; "
                           "hevc_nvenc unavailable: Cannot load libcuda.so.1");

    LibavLog::Choice hardware("h264");
    // An encoder the library doesn't have is noted without an attempt, and keeps its place in the
    // order of the reasons.
    hardware.missing("h264_vaapi");
    hardware.attempt("h264_nvenc", [] { return AVERROR(EINVAL); });
    hardware.chose("libx264", true);
    char invalid[AV_ERROR_MAX_STRING_SIZE] = {};
    // The attempt logged nothing, so its reason is the library's text for the code. It is asked
    // for here instead of being written out, so the test doesn't depend on the wording.
    av_strerror(AVERROR(EINVAL), invalid, sizeof invalid);
    EXPECT_EQ(hardware.text(), std::string("encoder: using libx264 for h264 (software); h264_vaapi unavailable: not "
                                           "in this libavcodec; h264_nvenc unavailable: ") +
                                   invalid);
}
