// The version check at start-up against the demo server's answers, with the message box
// answered through the program's test seam and the browser replaced by a log of what it
// would open: REQUIRE ends the program with 0 (opening the download page on OK), OFFER
// asks and either ends it with 0 for the download page or lets it start normally, any
// other answer starts it without a question. And the failures a user meets first: no
// config.dat, and no version-check server, each end it with 1 and say why; a server that
// takes the request and never finishes its answer does too, within the check's time
// bound. SIGINT, SIGTERM and SIGHUP end the program cleanly at every stage: during the
// check, with a version-check box open, and with the main window up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/program_run.h"

namespace {

const char download_url[] = "http://127.0.0.1:8080/download/";

struct Answer {
    const char *name;
    const char *answer;      // the server's whole body
    const char *button;      // the seam's answer, or null: no box may come
    const char *box;         // icon and buttons the box must have
    bool opens_download;
    bool starts;             // the program goes on to the portal and the picture
};

const Answer answers[] = {
    {"RequireOk", "REQUIRE", "IDOK", "icon=error buttons=OK,Cancel", true, false},
    {"RequireCancel", "REQUIRE", "IDCANCEL", "icon=error buttons=OK,Cancel", false, false},
    {"OfferYes", "OFFER", "IDYES", "icon=warning buttons=Yes,No", true, false},
    {"OfferNo", "OFFER", "IDNO", "icon=warning buttons=Yes,No", false, true},
    {"AnswerWithNewline", "REQUIRE\n", nullptr, nullptr, false, true},
    {"Empty", "", nullptr, nullptr, false, true},
};

// Test names show the case's name, not its bytes.
void PrintTo(const Answer &c, std::ostream *os)
{
    *os << c.name;
}

class E2eVersionCheck : public ProgramTest, public testing::WithParamInterface<Answer> {};

TEST_P(E2eVersionCheck, AnswerAndButtonDecideWhetherItStarts)
{
    const Answer c = GetParam();
    run_in_netns(
        [&c] {
            DemoRun demo;
            ProgramRun &program = demo.program;
            DemoServer &server = demo.server;
            std::string open_log = demo.dir.file("open.log");
            // No box expected: any box is refused, which the output then shows.
            ASSERT_TRUE(demo.start(c.answer,
                                   {{"ZANDORO_TEST_OPEN_LOG", open_log},
                                    {"ZANDORO_TEST_MESSAGEBOX", c.button ? c.button : "IDABORT"}},
                                   c.starts));

            if (c.starts) {
                ASSERT_TRUE(program.wait_for("portal: loaded")) << program.out();
                EXPECT_TRUE(demo.first_picture());
                main_window_keys(demo.window, "alt+f x");
            }
            int code = program.wait_exit(test_deadline_ms);
            std::string out = program.out();
            EXPECT_EQ(code, 0) << out << program.err();
            EXPECT_EQ(sanitizer_report(program.err()), "");

            EXPECT_TRUE(server.wait_for("version check: version=3.1.1 os=linux")) << server.log();
            EXPECT_EQ(count_of(server.log(), "version check: version=3.1.1 os=linux"), 1) << server.log();
            EXPECT_EQ(count_of(out, "MessageBoxW "), c.button ? 1 : 0) << out << program.err();
            EXPECT_EQ(count_of(program.err(), "is no button of this box"), 0) << program.err();
            if (c.button) {
                EXPECT_NE(out.find(std::string("MessageBoxW ") + c.box + " caption=\"Tarnell Version Check\""),
                          std::string::npos)
                    << out;
                EXPECT_NE(out.find(std::string("answer=") + c.button), std::string::npos) << out;
            }
            EXPECT_EQ(read_file(open_log), c.opens_download ? download_url + std::string("\n") : "");
            EXPECT_EQ(count_of(out, "portal: loaded"), c.starts ? 1 : 0) << out;
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(Answers, E2eVersionCheck, testing::ValuesIn(answers),
                         [](const testing::TestParamInfo<Answer> &info) { return std::string(info.param.name); });

struct Failure {
    const char *name;
    bool config;  // a config.dat in the working directory
    bool server;  // the demo server on 8080
    const char *message;  // on standard error
};

const Failure failures[] = {
    {"NoConfigFile", false, true, "Unable to read config file: No such file or directory\n"},
    {"NoVersionServer", true, false, "Cannot speak to Version Check Server: "},
};

void PrintTo(const Failure &c, std::ostream *os)
{
    *os << c.name;
}

class E2eStartFailure : public ProgramTest, public testing::WithParamInterface<Failure> {};

TEST_P(E2eStartFailure, EndsWithOneAndSaysWhy)
{
    const Failure c = GetParam();
    run_in_netns(
        [&c] {
            WorkDir dir(c.config ? video_size_config : "");
            ASSERT_TRUE(dir.ok());
            DemoServer server;
            if (c.server) {
                ASSERT_TRUE(server.start()) << server.log();
            }
            ProgramRun program;
            ASSERT_TRUE(program.start_program(dir.path(), {{"ZANDORO_TEST_MESSAGEBOX", "IDABORT"}}));
            EXPECT_EQ(program.wait_exit(test_deadline_ms), 1) << program.out() << program.err();
            EXPECT_NE(program.err().find(c.message), std::string::npos) << program.err();
            EXPECT_EQ(sanitizer_report(program.err()), "");
            EXPECT_EQ(count_of(program.out(), "MessageBoxW "), 0) << program.out();
            EXPECT_EQ(count_of(program.err(), "is no button of this box"), 0) << program.err();
            // Without its configuration it asks no server anything.
            if (c.server) {
                EXPECT_EQ(count_of(server.log(), "version check:"), 0) << server.log();
            }
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(Failures, E2eStartFailure, testing::ValuesIn(failures),
                         [](const testing::TestParamInfo<Failure> &info) { return std::string(info.param.name); });

// Until done() holds; false at the test deadline.
template <class Done>
bool wait_until_true(Done done)
{
    long long end = program_now_ms() + test_deadline_ms;
    while (!done()) {
        if (program_now_ms() > end)
            return false;
        usleep(20000);
    }
    return true;
}

// A version-check server on 127.0.0.1:8080 that takes each request and then answers
// slowly or never, as a server hung behind a proxy does.
enum class Slowness { silent, stalls_after_headers, trickles };

class SlowServer {
public:
    explicit SlowServer(Slowness how) : how_(how) {}
    ~SlowServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : clients_)
            close(fd);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

    bool start()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 8) != 0)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // Requests read whole so far.
    std::atomic<int> requests{0};

private:
    void serve()
    {
        long long next_byte = 0;
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // The request line and headers; the client waits for the answer.
                    std::string request;
                    char buf[2048];
                    while (request.find("\r\n\r\n") == std::string::npos) {
                        ssize_t n = recv(fd, buf, sizeof buf, 0);
                        if (n <= 0)
                            break;
                        request.append(buf, (size_t)n);
                    }
                    clients_.push_back(fd);
                    requests++;
                    if (how_ != Slowness::silent) {
                        const char head[] = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nOF";
                        send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
                    }
                }
            }
            // Two bytes a second: above libcurl's stall limit, so only the whole
            // transfer's bound can end it.
            if (how_ == Slowness::trickles && program_now_ms() >= next_byte) {
                next_byte = program_now_ms() + 500;
                for (int fd : clients_)
                    send(fd, "x", 1, MSG_NOSIGNAL);
            }
        }
    }

    Slowness how_;
    int listen_fd_ = -1;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct SlowCase {
    const char *name;
    Slowness how;
};

void PrintTo(const SlowCase &c, std::ostream *os)
{
    *os << c.name;
}

class E2eSlowVersionServer : public ProgramTest, public testing::WithParamInterface<SlowCase> {};

// Before, the program waited for ever (a window never came, and no message); now the
// check gives up and it is the failed request: its lines and exit code 1.
TEST_P(E2eSlowVersionServer, TheCheckGivesUpAndEndsWithOne)
{
    const SlowCase c = GetParam();
    run_in_netns(
        [&c] {
            WorkDir dir(video_size_config);
            ASSERT_TRUE(dir.ok());
            SlowServer server(c.how);
            ASSERT_TRUE(server.start());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(dir.path(), {{"ZANDORO_TEST_MESSAGEBOX", "IDABORT"}}));
            int code = program.wait_exit(test_deadline_ms);
            long long took = program_now_ms() - program.started_ms();
            EXPECT_EQ(code, 1) << program.out() << program.err();
            EXPECT_NE(program.err().find("curl_easy_perform() failed: Timeout was reached\n"
                                         "Cannot speak to Version Check Server: "),
                      std::string::npos)
                << program.err();
            EXPECT_EQ(server.requests.load(), 1);
            EXPECT_EQ(count_of(program.out(), "MessageBoxW "), 0) << program.out();
            EXPECT_EQ(sanitizer_report(program.err()), "");
            figure("version check that never ends (%s): the program ended after %lld ms", c.name, took);
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(Servers, E2eSlowVersionServer,
                         testing::Values(SlowCase{"Silent", Slowness::silent},
                                         SlowCase{"StallsAfterHeaders", Slowness::stalls_after_headers},
                                         SlowCase{"Trickles", Slowness::trickles}),
                         [](const testing::TestParamInfo<SlowCase> &info) { return std::string(info.param.name); });

enum class Stage { check_unanswered, offer_box, require_box, main_window };

struct SignalCase {
    const char *name;
    Stage stage;
    int signal;
    int code;  // 128 + the signal before the main window exists; 0 once it closes it
};

const SignalCase signal_cases[] = {
    {"CheckUnansweredSigint", Stage::check_unanswered, SIGINT, 130},
    {"CheckUnansweredSigterm", Stage::check_unanswered, SIGTERM, 143},
    {"CheckUnansweredSighup", Stage::check_unanswered, SIGHUP, 129},
    {"OfferBoxSigterm", Stage::offer_box, SIGTERM, 143},
    {"RequireBoxSigint", Stage::require_box, SIGINT, 130},
    {"MainWindowSighup", Stage::main_window, SIGHUP, 0},
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class E2eStopSignal : public ProgramTest, public testing::WithParamInterface<SignalCase> {};

// Until a window titled `title` is on the display; false at the limit.
bool window_shown(const std::string &title)
{
    long long end = program_now_ms() + test_deadline_ms;
    while (x_command("xdotool search --onlyvisible --name '^" + title + "$'").empty()) {
        if (program_now_ms() > end)
            return false;
        usleep(50000);
    }
    return true;
}

TEST_P(E2eStopSignal, EndsTheProgramCleanlyAtEveryStage)
{
    const SignalCase c = GetParam();
    run_in_netns(
        [&c] {
            DemoRun demo(video_size_config, false);
            ProgramRun &program = demo.program;
            SlowServer silent(Slowness::silent);
            switch (c.stage) {
            case Stage::check_unanswered:
                ASSERT_TRUE(demo.dir.ok());
                ASSERT_TRUE(silent.start());
                ASSERT_TRUE(program.start_program(demo.dir.path()));
                ASSERT_TRUE(wait_until_true([&] { return silent.requests.load() == 1; }));
                // Standard output is a pipe here: the line shows while the program runs.
                ASSERT_TRUE(program.wait_for("Using ./config.dat for config file\n")) << program.out();
                break;
            case Stage::offer_box:
            case Stage::require_box:
                // The real box, left open: no answer from the test seam.
                ASSERT_TRUE(demo.start(c.stage == Stage::offer_box ? "OFFER" : "REQUIRE", {}, false));
                ASSERT_TRUE(window_shown("Tarnell Version Check")) << program.out() << program.err();
                break;
            case Stage::main_window:
                ASSERT_TRUE(demo.start());
                ASSERT_TRUE(program.wait_for("portal: loaded")) << program.out();
                break;
            }
            ASSERT_EQ(kill(program.pid(), c.signal), 0);
            int code = program.wait_exit(test_deadline_ms);
            std::string out = program.out();
            EXPECT_EQ(code, c.code) << out << program.err();
            if (c.stage == Stage::main_window) {
                // Closed as the close box closes it; the engine's exit handler ran.
                EXPECT_NE(out.find("media_atexit()\n"), std::string::npos) << out;
            } else {
                std::string line = "Ending on signal " + std::to_string(c.signal) + " (" + strsignal(c.signal) + ")\n";
                EXPECT_NE(out.find(line), std::string::npos) << out << program.err();
                EXPECT_EQ(count_of(out, "portal: loaded"), 0) << out;
            }
            EXPECT_EQ(x_command("xdotool search --name '^Tarnell$'"), "");
            EXPECT_EQ(sanitizer_report(program.err()), "");
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(Stages, E2eStopSignal, testing::ValuesIn(signal_cases),
                         [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

}  // namespace
