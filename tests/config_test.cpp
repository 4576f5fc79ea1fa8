/*
 * Tests the config reader against a real config.dat file. The fixture moves each test into a fresh
 * temporary directory, resets the defaults, and removes the file afterwards. Each test writes the
 * file's text, calls config_read with standard output and standard error captured, and compares
 * the stored fields and the exact messages. Loops that run several cases in one test call
 * config_defaults themselves, because SetUp resets the values only once per test.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <limits.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"

// Each test runs in a fresh working directory, where config_read looks.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_dir_, sizeof old_dir_), nullptr);
        char dir_template[] = "/tmp/zandoro-config-XXXXXX";
        // mkdtemp fills in the XXXXXX of the template in place, so dir_ takes the real name only
        // after the call succeeds.
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The reset comes after the chdir so every test starts from the built-in values.
        // DefaultsAreBuiltIn reads no file and sees only these.
        config_defaults();
    }
    void TearDown() override
    {
        // The file goes first so the directory is empty, since rmdir removes only empty
        // directories. Then the test returns to the old directory before the temporary one is
        // removed.
        unlink("config.dat");
        EXPECT_EQ(chdir(old_dir_), 0);
        rmdir(dir_.c_str());
    }
    static void write_config(const std::string &text)
    {
        FILE *f = fopen("config.dat", "wb");
        // An ASSERT in a void helper returns from write_config only, so the calling test goes on
        // after this failure.
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Reads config.dat and returns what went to standard error.
    static std::string read_config(std::string *out = nullptr)
    {
        // The captures nest: stdout is begun first and ended last. Passing out as null drops the
        // stdout text and keeps only what went to stderr.
        capture_stdout_begin();
        capture_stderr_begin();
        config_read();
        std::string err = capture_stderr_end();
        std::string text = capture_stdout_end();
        if (out)
            *out = text;
        return err;
    }

    char old_dir_[PATH_MAX];
    std::string dir_;
};

TEST_F(ConfigTest, DefaultsAreBuiltIn)
{
    EXPECT_EQ(PlayerConfig.video_w, 1024);
    EXPECT_EQ(PlayerConfig.video_h, 576);
    EXPECT_EQ(PlayerConfig.debug, 0);
    EXPECT_EQ(PlayerConfig.amt_port, 2268);
    EXPECT_STREQ(PlayerConfig.override_media_url, "");
    EXPECT_STREQ(PlayerConfig.fake_mcast, "");
    EXPECT_NE(PlayerConfig.portal_url[0], 0);
    EXPECT_NE(PlayerConfig.download_url[0], 0);
    EXPECT_NE(inet_addr(PlayerConfig.amt_relay_addr), INADDR_NONE);
    std::string check = PlayerConfig.version_check_url;
    EXPECT_EQ(check.rfind("http://", 0), 0u) << check;
    EXPECT_NE(check.find("/cgi-bin/zandoro_version_check?version=3.1.1&os=linux"), std::string::npos)
        << check;
}

TEST_F(ConfigTest, CommentsAndBlankLinesLeaveDefaults)
{
    write_config("# a comment\n\n\n# video_w:10\n");
    std::string out;
    EXPECT_EQ(read_config(&out), "");
    EXPECT_EQ(out, "Using ./config.dat for config file\n");
    EXPECT_EQ(PlayerConfig.video_w, 1024);
    EXPECT_EQ(PlayerConfig.video_h, 576);
}

TEST_F(ConfigTest, ValuesAreTrimmedAndConverted)
{
    write_config(
        "video_w:800\n"
        "video_w:640\n"                                  // last line wins
        "video_h: \t480px\n"                             // leading blanks skipped, atoi stops at p
        "debug:\n"                                       // empty number gives 0
        "override_media_url:\tigmp://239.1.1.1:1234\r\n" // CRLF removed, colons kept
        "fake_mcast:C:\\streams\\ \t\r\r\n"              // trailing blanks stay
        " video_w:1\n"                                   // leading space: skipped silently
        "no colon here\n");
    EXPECT_EQ(read_config(), "");
    EXPECT_EQ(PlayerConfig.video_w, 640);
    EXPECT_EQ(PlayerConfig.video_h, 480);
    EXPECT_EQ(PlayerConfig.debug, 0);
    EXPECT_STREQ(PlayerConfig.override_media_url, "igmp://239.1.1.1:1234");
    EXPECT_STREQ(PlayerConfig.fake_mcast, "C:\\streams\\ \t");
}

TEST_F(ConfigTest, EmptyTextAndNonNumbers)
{
    write_config("override_media_url:x\noverride_media_url:\ndebug:abc\n");
    EXPECT_EQ(read_config(), "");
    EXPECT_STREQ(PlayerConfig.override_media_url, "");
    EXPECT_EQ(PlayerConfig.debug, 0);
}

TEST_F(ConfigTest, UnknownKeysAreReportedAsWritten)
{
    // Keys are matched exactly, with no trimming or case folding. portal_url is also rejected as a
    // file key, even though it is a config field.
    write_config("video_w :10\n\tdebug:1\nportal_url:http://elsewhere/\nVideo_W:5\n");
    EXPECT_EQ(read_config(),
              "Unknown config file var: video_w \n"
              "Unknown config file var: \tdebug\n"
              "Unknown config file var: portal_url\n"
              "Unknown config file var: Video_W\n");
    EXPECT_EQ(PlayerConfig.video_w, 1024);
    EXPECT_EQ(PlayerConfig.debug, 0);
}

TEST_F(ConfigTest, LongLinesAreSkippedWholeAndLongValuesCutAndSaid)
{
    struct Case {
        const char *name;
        std::string text;
        std::string fake_mcast;  // as stored
        std::string out, err;    // the lines said
    } cases[] = {
        // The whole field, and a line of the reader's whole length: taken as they are.
        {"FieldFull", "fake_mcast:" + std::string(1023, 'a') + "\n", std::string(1023, 'a'), "", ""},
        {"LineOfTheLimit", "fake_mcast:" + std::string(4095 - 11, 'b') + "\n" + "debug:3\n",
         std::string(1023, 'b'), "config.dat: fake_mcast is 4084 bytes long; kept the first 1023\n", ""},
        {"OneByteOver", "fake_mcast:" + std::string(1024, 'c') + "\n", std::string(1023, 'c'),
         "config.dat: fake_mcast is 1024 bytes long; kept the first 1023\n", ""},
        // One byte too many: no piece of it is read as a line, the next line is.
        {"LineOverTheLimit", "fake_mcast:x\n#" + std::string(4094, 'z') + "fake_mcast:tail\ndebug:3\n", "x", "",
         "config.dat: line 2 is longer than 4095 bytes; skipped\n"},
        {"LongLastLineWithoutNewline", "debug:3\nfake_mcast:" + std::string(5000, 'd'), "", "",
         "config.dat: line 2 is longer than 4095 bytes; skipped\n"},
    };
    // In LineOfTheLimit, the 11 bytes of "fake_mcast:" plus 4084 b's make 4095 bytes before the
    // newline. That is exactly the reader's limit, so the line is taken and only the value is cut
    // to 1023. In LineOverTheLimit, the text after the first 4095 bytes must not be read as a line
    // of its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This reset is needed because LongLastLineWithoutNewline expects fake_mcast to be empty,
        // which an earlier case would otherwise have filled.
        config_defaults();
        write_config(c.text);
        std::string out;
        EXPECT_EQ(read_config(&out), c.err);
        EXPECT_EQ(out, "Using ./config.dat for config file\n" + c.out);
        EXPECT_EQ(std::string(PlayerConfig.fake_mcast), c.fake_mcast);
        // Only cases that contain debug:3 check it, which shows that the line after a skipped or
        // cut one is still read.
        if (c.text.find("debug:3") != std::string::npos)
            EXPECT_EQ(PlayerConfig.debug, 3);
    }
}

TEST_F(ConfigTest, MissingFileEndsTheProgram)
{
    // EXPECT_EXIT runs config_read in a child process and matches the regex against that child's
    // standard error. The fresh directory holds no config.dat.
    EXPECT_EXIT(config_read(), testing::ExitedWithCode(1),
                "Unable to read config file: No such file or directory");
}

TEST_F(ConfigTest, UnusableVideoSizeEndsTheProgram)
{
    struct Case {
        const char *text, *line;
    } cases[] = {
        {"video_w:0\n", "video_w and video_h must be positive"},
        {"video_h:-5\n", "video_w and video_h must be positive"},
        {"video_w:wide\n", "video_w and video_h must be positive"},
        {"video_w:99999\n", "video_w and video_h must be at most 16383, .* \\(got 99999 x 576\\)"},
        {"video_w:16384\n", "must be at most 16383"},
        {"video_h:16384\n", "must be at most 16383"},
    };
    for (const Case &c : cases) {
        write_config(c.text);
        config_defaults();
        // The message reports both sizes, so "99999 x 576" shows the default height next to the
        // bad width.
        EXPECT_EXIT(config_read(), testing::ExitedWithCode(1), c.line) << c.text;
    }
    // The largest size SDL can show is still taken.
    write_config("video_w:16383\nvideo_h:16383\n");
    config_defaults();
    capture_stdout_begin();
    config_read();
    capture_stdout_end();
    EXPECT_EQ(PlayerConfig.video_w, 16383);
    EXPECT_EQ(PlayerConfig.video_h, 16383);
}
