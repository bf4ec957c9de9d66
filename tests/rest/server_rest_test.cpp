// The management REST API against the real server binary: tokens, users, points, channel
// editing and refresh, the audience log and shutdown, in both request forms, with curl and
// raw sockets.

#include "support/live_feed.h"
#include "support/test_server.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n";
constexpr char k404[] = "HTTP/1.0 404 Not Found\r\n\r\n\r\n";

std::string Body(const std::string& answer)
{
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The Content-Length the answer announces, or -1.
long AnnouncedLength(const std::string& answer)
{
    const std::size_t at = answer.find("Content-Length: ");
    return at == std::string::npos ? -1 : std::atol(answer.c_str() + at + 16);
}

// Every "\r\n"-ended line of text matches pattern, and the text ends with a line end.
bool EveryLineMatches(const std::string& text, const std::regex& pattern)
{
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos || !std::regex_match(text.substr(at, end - at), pattern)) return false;
        at = end + 2;
    }
    return true;
}

class Rest : public ::testing::Test {
protected:
    void Start(const std::string& users, const std::string& channels = "", const std::string& extra = "")
    {
        server.Dir().WriteFile("user_profile.csv", users);
        server.Dir().WriteFile("channel_definition.xml", kXmlHead + channels);
        server.Dir().MakeDir("channel_log");
        server.Dir().MakeDir("media");
        server.Dir().MakeDir("media/tml");
        server.Dir().WriteFile("media/tml/movie_fee.csv", "refresh time,1,min\r\nfilm.ts,100\r\ncheap.ts,10\r\n");
        ASSERT_TRUE(server.Start(extra)) << server.Process().Stdout().substr(0, 2000);
    }
    // The standard request form, as curl and browsers send it.
    std::string Get(const std::string& path) { return server.Fetch("GET /" + path + " HTTP/1.1\r\nHost: x\r\n\r\n"); }
    // The client form the admin program sends.
    std::string Client(const std::string& path) { return server.Fetch("GET HTTP/1.1 /" + path + "\r\n\r\n"); }
    std::string Token(const std::string& user, const std::string& password)
    {
        const std::string body = Body(Get("token/createtoken?userid=" + user + "&password=" + password));
        return body.size() > 8 ? body.substr(6, body.size() - 8) : "";
    }
    std::string Log() { return server.Dir().ReadFile("system.log"); }
    TestServer server;
};

constexpr char kUsers[] = "root,rootpw,12/31/2099,free,0\r\nRoot,x,12/31/2099,free,0\r\nbob,pw,12/31/2099,pre,100\r\n"
                          "paul,pw,12/31/2099,post,5\r\nfred,pw,12/31/2099,free,0\r\n";

TEST_F(Rest, TokensAreIssuedAndDestroyedWithTheExactAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers));
    const std::string answer = Client("token/createtoken?userid=bob&password=pw");
    const std::regex form("HTTP/1\\.1 200 OK\r\nDate: Fri,16 APr 2011\r\nServer: Quorvane/6\\.0\r\nContent-Length: 26\r\n"
                          "Keep-Alive: timeout=15, max=500\r\nConnection: Keep-Alive\r\n\r\ntoken=[1-9][0-9]{17}\r\n");
    EXPECT_TRUE(std::regex_match(answer, form)) << answer;
    const std::string first = Body(answer).substr(6, 18);
    const std::string second = Token("bob", "pw");
    ASSERT_EQ(second.size(), 18u);
    EXPECT_NE(first, second);

    EXPECT_EQ(Get("token/createtoken?userid=bob&password=wrong"), k404);
    EXPECT_EQ(Get("token/createtoken?userid=bob"), k404);
    // The user's first token is the one compared.
    EXPECT_EQ(Get("token/destroytoken?token=" + second + "&userid=bob&password=pw"), k404);
    EXPECT_EQ(Body(Client("token/destroytoken?token=" + first + "&userid=bob&password=pw")), "token=" + first + "\r\n");
    EXPECT_EQ(Get("quorvane/channel_list_query?token=" + first).substr(0, 24), "HTTP/1.0 404 Not Found\r\n");
    EXPECT_EQ(Get("quorvane/channel_list_query?token=" + second).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(Rest, CurlGetsWholeAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers));
    const std::string token =
        server.Curl("'URL/token/createtoken?userid=bob&password=pw' | sed -n 's/^token=//p' | tr -d '\\r'");
    ASSERT_EQ(token.size(), 19u) << token;             // the digits and the shell's line end
    const std::string bob = token.substr(0, 18);
    EXPECT_EQ(server.Curl("'URL/quorvane/check_user_point?token=" + bob + "&movie_name=film.ts'"),
              "result=1\nuser_point=100\nmovie_point=100\n");
    EXPECT_EQ(server.Curl("'URL/quorvane/charge_user_point?token=" + bob + "&movie_name=film%2Ets'"), "result=1\r\n");
    EXPECT_EQ(server.Curl("-o /dev/null -w '%{http_code}' 'URL/quorvane/query_all_user?token=" + bob + "'"), "404");
    const std::string root = Token("root", "rootpw");
    EXPECT_EQ(server.Curl("'URL/quorvane/add_user?token=" + root +
                          "&username=ann&password=x&expired_time=1/1/2099&paymodel=post&user_point=0'"),
              "result=1\r\n");
    EXPECT_EQ(server.Curl("-o /dev/null -w '%{http_code}' 'URL/quorvane/refresh_channel?token=" + root + "'"), "000");
    EXPECT_TRUE(server.WaitForLog("IPTV EPG Update: Restart IPTV Channel Reader Thread\n"));
}

TEST_F(Rest, TheChannelListShowsSourceCredentialsOnlyToRoot)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers, "<ch src=\"http://user:sekret@127.0.0.1:1/a.ts\">Pull</ch>\r\n"
                                          "<ch src=\"rtsp://cam:pw@127.0.0.1:1/live\">Cam</ch>\r\n"
                                          "<ch src=\"rtmp://127.0.0.1:1/app/key@1\">Open</ch>\r\n"));
    const std::string bob = Body(Get("quorvane/channel_list_query?token=" + Token("bob", "pw")));
    EXPECT_EQ(bob, "CH=1\r\nname=Pull\r\nsrc=http://***@127.0.0.1:1/a.ts\r\nrec_folder=\r\nwatch=1\r\n"
                   "CH=2\r\nname=Cam\r\nsrc=rtsp://***@127.0.0.1:1/live\r\nrec_folder=\r\nwatch=1\r\n"
                   "CH=3\r\nname=Open\r\nsrc=rtmp://127.0.0.1:1/app/key@1\r\nrec_folder=\r\nwatch=1\r\n");
    const std::string root = Body(Get("quorvane/channel_list_query?token=" + Token("root", "rootpw")));
    EXPECT_NE(root.find("src=http://user:sekret@127.0.0.1:1/a.ts\r\n"), std::string::npos) << root;
    EXPECT_NE(root.find("src=rtsp://cam:pw@127.0.0.1:1/live\r\n"), std::string::npos) << root;
}

TEST_F(Rest, RootOnlyCommandsRefuseOthersAndCommandsAreThePathSegment)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers));
    const std::string root = Token("root", "rootpw");
    const std::string other_root = Token("Root", "x");
    const std::string bob = Token("bob", "pw");
    EXPECT_EQ(Get("quorvane/query_all_user?token=" + bob), k404);
    EXPECT_EQ(Get("quorvane/query_all_user?token=" + other_root), k404);
    EXPECT_EQ(Get("quorvane/query_all_user?token=123"), k404);
    EXPECT_EQ(Get("quorvane/query_all_user"), k404);
    EXPECT_NE(Log().find("Failed process Server REST API : token keyword NOT Found\n"), std::string::npos);
    EXPECT_NE(Log().find("Failed process Server REST API : the token no [123] Not Authorization\n"), std::string::npos);
    EXPECT_EQ(Client("quorvane/reboot?token=" + root), "");

    // A value that names a command is only a value.
    EXPECT_EQ(Get("quorvane/add_user?token=" + root +
                  "&username=shutdown_fan&password=a%26b&expired_time=1/2/2099&paymodel=pre&user_point=7"),
              "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");
    EXPECT_EQ(Get("quorvane/add_user?token=" + root + "&username=x&password=a,b&expired_time=1/2/2099&paymodel=pre&user_point=7"),
              "HTTP/1.1 200 OK\r\n\r\nresult=0\r\n");
    EXPECT_EQ(Client("quorvane/update_user?token=" + root +
                     "&username=paul&password=new&expired_time=3/4/2098&paymodel=post&user_point=9"),
              "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");
    EXPECT_EQ(Client("quorvane/del_user?token=" + root + "&username=fred"), "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");
    EXPECT_EQ(Client("quorvane/del_user?token=" + root + "&username=nobody"), "HTTP/1.1 200 OK\r\n\r\nresult=0\r\n");
    EXPECT_EQ(Client("quorvane/del_user?token=" + root), k404);

    const std::string list = Client("quorvane/query_all_user?token=" + root);
    const std::string expected =
        "username=root\r\npassword=rootpw\r\nexpired_time=12/31/2099\r\npaymodel=free\r\nuser_point=0\r\n"
        "username=Root\r\npassword=x\r\nexpired_time=12/31/2099\r\npaymodel=free\r\nuser_point=0\r\n"
        "username=bob\r\npassword=pw\r\nexpired_time=12/31/2099\r\npaymodel=pre\r\nuser_point=100\r\n"
        "username=paul\r\npassword=new\r\nexpired_time=3/4/2098\r\npaymodel=post\r\nuser_point=9\r\n"
        "username=shutdown_fan\r\npassword=a&b\r\nexpired_time=1/2/2099\r\npaymodel=pre\r\nuser_point=7\r\n";
    EXPECT_EQ(Body(list), expected);
    EXPECT_EQ(AnnouncedLength(list), static_cast<long>(expected.size()));
    // The new user works with the password that held "&".
    EXPECT_EQ(Token("shutdown_fan", "a&b").size(), 18u);
}

TEST_F(Rest, PointsAreCheckedAndTenChargesAtOnceLeaveTheExactBalance)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers));
    const std::string bob = Token("bob", "pw");
    const std::string check = Get("quorvane/check_user_point?token=" + bob + "&movie_name=film.ts");
    EXPECT_EQ(Body(check), "result=1\nuser_point=100\nmovie_point=100\n");
    EXPECT_EQ(AnnouncedLength(check), static_cast<long>(Body(check).size()));
    EXPECT_EQ(Body(Get("quorvane/check_user_point?token=" + bob + "&movie_name=none.ts")).substr(0, 10), "result=-2\n");

    std::vector<std::thread> payers;
    std::vector<std::string> answers(10);
    for (int i = 0; i < 10; ++i)
        payers.emplace_back([&, i] { answers[i] = Client("quorvane/charge_user_point?token=" + bob + "&movie_name=cheap.ts"); });
    for (std::thread& payer : payers) payer.join();
    for (const std::string& answer : answers) {
        EXPECT_EQ(Body(answer), "result=1\r\n");
        EXPECT_EQ(AnnouncedLength(answer), 10);
    }
    EXPECT_EQ(Body(Client("quorvane/charge_user_point?token=" + bob + "&movie_name=cheap.ts")), "result=-3\r\n");
    EXPECT_NE(server.Dir().ReadFile("user_profile.csv").find("bob,pw,12/31/2099,pre,0\r\n"), std::string::npos);
    EXPECT_EQ(Body(Get("quorvane/check_user_point?token=" + bob + "&movie_name=cheap.ts")),
              "result=-3\nuser_point=0\nmovie_point=10\n");

    const std::string fred = Token("fred", "pw");
    const std::string paul = Token("paul", "pw");
    EXPECT_EQ(Body(Get("quorvane/charge_user_point?token=" + fred + "&movie_name=film.ts")), "result=0\r\n");
    EXPECT_EQ(Body(Get("quorvane/charge_user_point?token=" + paul + "&movie_name=film.ts")), "result=1\r\n");

    const std::string point_log = server.Dir().ReadFile("users/user_point_log.csv");
    std::istringstream lines(point_log);
    int bob_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("fred"), std::string::npos);
        if (line.find("-->ID : [bob] UserName = [bob] Movie Name: [cheap.ts] Movie Point : [10] Before Tran. Point: [") !=
            std::string::npos)
            ++bob_lines;
    }
    EXPECT_EQ(bob_lines, 10);
    EXPECT_NE(point_log.find("UserName = [paul] Movie Name: [film.ts] Movie Point : [100] Before Tran. Point: [5] "
                             "After Tran. Point: [105]\n"),
              std::string::npos);
}

TEST_F(Rest, ChannelsAreEditedConcurrentlyAndARefreshReloadsThemUnderAViewer)
{
    const uint16_t udp = FreeUdpPort();
    ASSERT_NO_FATAL_FAILURE(Start(kUsers, "<ch src=\"udp://" + std::to_string(udp) + "\">One</ch>\r\n"));
    const uint16_t udp2 = FreeUdpPort();
    ASSERT_NE(udp, udp2);
    UdpSource source(udp, 60, PlainDatagram);
    UdpSource source2(udp2, 60, PlainDatagram);
    const std::string root = Token("root", "rootpw");
    const std::string bob = Token("bob", "pw");

    ASSERT_TRUE(server.WaitForLog("Get UDP Packet from Port No"));
    const int viewer = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAllText(viewer, "GET /1.ch HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string first = ReadFor(viewer, 20000, 10000);
    EXPECT_GT(first.size(), 20000u) << first.substr(0, 200);

    EXPECT_EQ(Get("quorvane/channel_list_add?token=" + bob + "&ch_no=2&src=udp://1&ch_name=x&rec_folder="), k404);
    EXPECT_EQ(Get("quorvane/channel_list_add?token=" + root + "&ch_no=2&src=udp%3A//" + std::to_string(udp2) +
                  "&ch_name=Two&rec_folder="),
              "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");
    EXPECT_EQ(Get("quorvane/channel_list_add?token=" + root + "&ch_no=3&src=http://h/a?b%3D1%26c%3D2&ch_name=Quote%22&rec_folder="),
              "HTTP/1.1 200 OK\r\n\r\nresult=0\r\n");
    std::vector<std::thread> editors;
    for (int i = 0; i < 8; ++i)
        editors.emplace_back([&, i] {
            Client("quorvane/channel_list_add?token=" + root + "&ch_no=9&src=http://h/p?q=1%26r=" + std::to_string(i) +
                   "&ch_name=Pull" + std::to_string(i) + "&rec_folder=rec");
        });
    for (std::thread& editor : editors) editor.join();
    EXPECT_EQ(Client("quorvane/channel_list_update?token=" + root + "&ch_no=3&src=udp://7&ch_name=Three&rec_folder="),
              "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");
    EXPECT_EQ(Client("quorvane/channel_list_del?token=" + root + "&ch_no=4"), "HTTP/1.1 200 OK\r\n\r\nresult=1\r\n");

    const std::string listing = Get("quorvane/channel_list_query?token=" + bob);
    const std::string list = Body(listing);
    EXPECT_EQ(AnnouncedLength(listing), static_cast<long>(list.size()));
    EXPECT_EQ(list.find("CH=1\r\nname=One\r\nsrc=udp://" + std::to_string(udp) + "\r\nrec_folder=\r\n"), 0u) << list;
    EXPECT_NE(list.find("CH=2\r\nname=Two\r\n"), std::string::npos);
    EXPECT_NE(list.find("CH=3\r\nname=Three\r\nsrc=udp://7\r\nrec_folder=\r\n"), std::string::npos);
    EXPECT_NE(list.find("CH=9\r\n"), std::string::npos);
    EXPECT_EQ(list.find("CH=10\r\n"), std::string::npos);
    int pulls = 0;
    for (int i = 0; i < 8; ++i)
        if (list.find("src=http://h/p?q=1&r=" + std::to_string(i) + "\r\nrec_folder=rec\r\n") != std::string::npos) ++pulls;
    EXPECT_EQ(pulls, 6) << list;                       // eight added, one updated, one deleted

    // The refresh answers nothing; the viewer of the old table is let go, and both channels play.
    EXPECT_EQ(Client("quorvane/refresh_channel?token=" + root), "");
    EXPECT_TRUE(server.WaitForLog("There are 9 active channels...\n"));
    bool closed = false;
    ReadFor(viewer, 1 << 30, 15000, &closed);
    EXPECT_TRUE(closed);
    close(viewer);
    // Both channels of the new table receive the source.
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Log(), "Get UDP Packet from Port No") >= 3; }, 15000));
    for (const char* path : {"/1.ch", "/2.ch"}) {
        const int fd = ConnectLoopback(server.Port());
        ASSERT_TRUE(SendAllText(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_GT(ReadFor(fd, 20000, 10000).size(), 20000u) << path;
        close(fd);
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Rest, TheAudienceLogIsReadBackByHourAndShutdownEndsTheServer)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers, "<ch src=\"udp://1\">A</ch>\r\n<ch src=\"udp://2\">B</ch>\r\n"));
    std::string log_name;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string listing = RunShell("ls '" + server.Dir().PathOf("channel_log") + "'");
        log_name = listing.substr(0, listing.find('\n'));
        return !log_name.empty() && !server.Dir().ReadFile("channel_log/" + log_name).empty();
    }, 10000));
    const std::string line = server.Dir().ReadFile("channel_log/" + log_name);
    std::smatch when;
    ASSERT_TRUE(std::regex_match(line, when, std::regex("(\\d\\d)/(\\d\\d)/(\\d{4}) (\\d\\d):\\d\\d:\\d\\d,0,0\n")))
        << line;
    EXPECT_EQ(log_name, "channel_active_player_log_" + std::to_string(std::stoi(when[1])) + "_" + when[3].str() + ".csv");

    const std::string root = Token("root", "rootpw");
    const std::string query = "quorvane/channel_player_log_query?token=" + root + "&year=" + when[3].str() +
                              "&month=" + when[1].str() + "&day=" + when[2].str() + "&hour=" + when[4].str();
    const std::string answer = Client(query);
    EXPECT_EQ(Body(answer), line);
    EXPECT_EQ(AnnouncedLength(answer), static_cast<long>(line.size()));
    EXPECT_EQ(Get("quorvane/channel_player_log_query?token=" + root + "&year=..%2F..%2Fx&month=1&day=1&hour=1"), k404);
    EXPECT_EQ(Get("quorvane/channel_player_log_query?token=" + Token("bob", "pw") + "&year=2020&month=1&day=1&hour=1"),
              k404);

    EXPECT_EQ(Client("quorvane/shutdown?token=" + root), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(server.Process().WaitExit(30000), 0);
}

TEST_F(Rest, AKilledServerLeavesCompleteUserAndChannelFiles)
{
    ASSERT_NO_FATAL_FAILURE(Start(kUsers, "<ch src=\"udp://1\">A</ch>\r\n"));
    const std::string root = Token("root", "rootpw");
    std::atomic<bool> stop{false};
    std::vector<std::thread> editors;
    for (int i = 0; i < 4; ++i)
        editors.emplace_back([&, i] {
            for (int k = 0; k < 400 && !stop.load(); ++k) {
                const std::string n = std::to_string(i) + "_" + std::to_string(k);
                if (i % 2 == 0)
                    Client("quorvane/channel_list_add?token=" + root + "&ch_no=1&src=udp://" + std::to_string(k + 2) +
                           "&ch_name=C" + n + "&rec_folder=");
                else
                    Client("quorvane/add_user?token=" + root + "&username=u" + n +
                           "&password=p&expired_time=1/1/2099&paymodel=pre&user_point=1");
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.Process().Signal(SIGKILL);
    EXPECT_EQ(server.Process().WaitExit(10000), 128 + SIGKILL);
    stop.store(true);
    for (std::thread& editor : editors) editor.join();

    const std::string channels = server.Dir().ReadFile("channel_definition.xml");
    ASSERT_EQ(channels.rfind(kXmlHead, 0), 0u);
    // Line by line: one pattern over the whole file recurses once per line.
    EXPECT_TRUE(EveryLineMatches(channels.substr(sizeof kXmlHead - 1), std::regex("<ch src=\"udp://\\d+\">C?[0-9_A]+</ch>")))
        << channels.substr(channels.size() > 300 ? channels.size() - 300 : 0);
    const std::string users = server.Dir().ReadFile("user_profile.csv");
    EXPECT_TRUE(EveryLineMatches(users, std::regex("[^,\r\n]+,[^,\r\n]+,[0-9/]+,[a-z]+,\\d+")))
        << users.substr(users.size() > 300 ? users.size() - 300 : 0);
    EXPECT_EQ(users.rfind(kUsers, 0), 0u);
}

}  // namespace
