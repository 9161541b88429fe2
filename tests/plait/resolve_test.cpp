/*
 * Name look-ups in the background: what is answered at once (dotted
 * addresses, this host's own name, names looked up lately, names that
 * cannot be), what is answered later on the resolver thread, and, on a
 * host whose only name server never answers, look-ups shared, cancelled
 * and given up at the peer wait.
 */
#include "io_support.h"
#include "quoral_test.h"

#include <map>
#include <string>
#include <vector>

using iotest::Signal;

namespace {

/* The answers the resolver thread hands over, by ticket. */
struct Answers {
    Signal sig;
    std::map<unsigned long long, std::pair<int, std::string>> got;
    static Answers &all()
    {
        static Answers a;
        return a;
    }
    static void done(unsigned long long ticket, int result, const struct sockaddr_in *addr)
    {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
        Answers &a = all();
        a.sig.update([&] { a.got[ticket] = {result, result == 0 ? text : ""}; });
    }
    bool waitFor(unsigned long long ticket, std::chrono::milliseconds limit)
    {
        return sig.waitFor([&] { return got.count(ticket) != 0; }, limit);
    }
    std::pair<int, std::string> of(unsigned long long ticket)
    {
        std::lock_guard<std::mutex> g(sig.mutex());
        return got.count(ticket) ? got[ticket] : std::make_pair(1, std::string("none"));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(sig.mutex());
        return got.size();
    }
};

std::string dotted(const struct sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

TEST(Resolve, AnsweredAtOnceOrLater)
{
    iotest::activate();
    std::string tooLong(300, 'n');
    struct Row {
        const char *name;
        std::string host;
        int at_once;          /* 0, -1, or PL_RESOLVE_PENDING */
        std::string address;  /* the answer ("" none) */
    } rows[] = {
        {"a dotted address", "127.0.0.1", 0, "127.0.0.1"},
        {"an address in another dotted form", "127.1", 0, "127.0.0.1"},
        {"this host's own name", _pl_my_hostname, 0, ""},
        {"a name longer than any name", tooLong, -1, ""},
        {"no name", "", -1, ""},
        {"a name of the hosts file", "localhost", PL_RESOLVE_PENDING, "127.0.0.1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        struct sockaddr_in addr;
        unsigned long long ticket = 0;
        int rc = _pl_resolve_start(row.host.c_str(), nullptr, &addr, Answers::done, &ticket);
        /* (On a host named localhost that name is kept from the start.) */
        if (!(rc == 0 && row.host == _pl_my_hostname)) {
            EXPECT_EQ(rc, row.at_once);
        }
        if (rc == 0 && !row.address.empty()) {
            EXPECT_EQ(dotted(addr), row.address);
        }
        if (rc != PL_RESOLVE_PENDING)
            continue;
        ASSERT_NE(ticket, 0u);
        ASSERT_TRUE(Answers::all().waitFor(ticket, qtest::peerWait()));
        EXPECT_EQ(Answers::all().of(ticket), std::make_pair(0, row.address));
        /* Kept: the next look-up is answered at once. */
        unsigned long long again = 0;
        EXPECT_EQ(_pl_resolve_start(row.host.c_str(), nullptr, &addr, Answers::done, &again), 0);
        EXPECT_EQ(dotted(addr), row.address);
    }
}

/* Which name-service configurations send the names c-ares does not find
 * on to the system's resolver: those whose hosts line lists a source other
 * than the hosts file and the DNS. */
TEST(ResolveSystem, TheHostsLineDecides)
{
    struct Row {
        const char *name;
        const char *conf;
        int wanted;
    } rows[] = {
        {"the hosts file and the DNS", "passwd: files\nhosts:          files dns\n", 0},
        {"the DNS alone", "hosts: dns\n", 0},
        {"with an action", "hosts: files [NOTFOUND=return] dns", 0},
        {"no hosts line", "passwd: files ldap\n", 0},
        {"nothing", "", 0},
        {"multicast DNS", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", 1},
        {"a directory service last, no newline", "hosts: files dns ldap", 1},
        {"the system's own name service", "HOSTS:\tfiles myhostname dns\n", 1},
        {"a commented-out line before", "# hosts: files mdns4 dns\nhosts: files dns # mdns4\n", 0},
        {"an indented line", "  hosts: files resolve [!UNAVAIL=return] dns\n", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(_pl_resolve_hosts_need_system(row.conf), row.wanted);
    }
    EXPECT_EQ(_pl_resolve_system_wanted("/nonexistent/nsswitch.conf"), 0);
}

/* A name c-ares does not find (here: c-ares skipped) is answered by the
 * system's resolver, off the calling thread, only when the configuration
 * lists other sources. */
TEST(ResolveSystem, NamesCaresMissesGoToTheSystemsResolver)
{
    iotest::activate();
    if (std::string(_pl_my_hostname) == "localhost")
        GTEST_SKIP() << "this host's own name is kept from the start";
    qtest::TempDir dir;
    struct Row {
        const char *name;
        const char *conf;
        int skipAres;
        std::pair<int, std::string> answer;
    } rows[] = {
        {"c-ares finds it", "hosts: files dns\n", 0, {0, "127.0.0.1"}},
        {"c-ares misses it, no other source", "hosts: files dns\n", 1, {-1, ""}},
        {"c-ares misses it, other sources", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", 1,
         {0, "127.0.0.1"}},
    };
    std::string path = dir.path() + "/nsswitch.conf";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(row.conf, f);
        fclose(f);
        _pl_resolve_test_system(path.c_str(), row.skipAres);
        struct sockaddr_in addr;
        unsigned long long ticket = 0;
        ASSERT_EQ(_pl_resolve_start("localhost", nullptr, &addr, Answers::done, &ticket),
                  PL_RESOLVE_PENDING);
        ASSERT_TRUE(Answers::all().waitFor(ticket, qtest::peerWait()));
        EXPECT_EQ(Answers::all().of(ticket), row.answer);
    }
    _pl_resolve_test_system("/etc/nsswitch.conf", 0);
}

/* Requests for a name no name server answers: two for one name share one
 * look-up; cancelling every request ends the look-up at once, and a
 * cancelled request gets no answer; one still waited for fails at the peer
 * wait, and its failure is kept for the next request. */
TEST(ResolveSilent, SharedCancelledAndGivenUp)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    setenv("QUORAL_TEST_PEER_WAIT_MS", "2000", 1);
    iotest::activate();
    struct sockaddr_in addr;
    unsigned long long a = 0, b = 0, c = 0;
    const char *name = "unanswered-a.example", *other = "unanswered-b.example";
    ASSERT_EQ(_pl_resolve_start(name, nullptr, &addr, Answers::done, &a), PL_RESOLVE_PENDING);
    ASSERT_EQ(_pl_resolve_start(name, nullptr, &addr, Answers::done, &b), PL_RESOLVE_PENDING);
    EXPECT_NE(a, b);
    EXPECT_EQ(_pl_resolve_under_way(), 1);
    _pl_resolve_cancel(a);
    _pl_resolve_cancel(b);
    EXPECT_TRUE(iotest::eventually([] { return _pl_resolve_under_way() == 0; }))
        << "a look-up nobody waits for is not cancelled";

    ASSERT_EQ(_pl_resolve_start(other, nullptr, &addr, Answers::done, &c), PL_RESOLVE_PENDING);
    ASSERT_TRUE(Answers::all().waitFor(c, qtest::peerWait() * 3))
        << "not given up at the peer wait";
    EXPECT_EQ(Answers::all().of(c).first, -1);
    EXPECT_EQ(Answers::all().count(), 1u) << "a cancelled request was answered";
    unsigned long long d = 0;
    EXPECT_EQ(_pl_resolve_start(other, nullptr, &addr, Answers::done, &d), -1) << "the failure is kept";
    EXPECT_EQ(_pl_resolve_under_way(), 0);
}

/* Look-ups that someone waits for are bounded (128 at once; past it a
 * request fails at once); one that nobody waits for any more gives up its
 * room at once, before the resolver thread has let it go, so that look-ups
 * given up in a flood of names never take the room of new ones. */
TEST(ResolveSilent, GivenUpLookUpsLeaveTheirRoomAtOnce)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    iotest::activate();
    const int kAtOnce = 128;
    struct sockaddr_in addr;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string prefix = "r" + std::to_string(round) + "-";
        std::vector<unsigned long long> tickets(kAtOnce);
        for (int i = 0; i < kAtOnce; i++) {
            std::string name = prefix + "flood-" + std::to_string(i) + ".example";
            ASSERT_EQ(_pl_resolve_start(name.c_str(), nullptr, &addr, Answers::done, &tickets[i]), PL_RESOLVE_PENDING);
        }
        unsigned long long past = 0;
        EXPECT_EQ(_pl_resolve_start((prefix + "past.example").c_str(), nullptr, &addr, Answers::done, &past), -1)
            << "more look-ups under way than the bound";
        for (unsigned long long t : tickets)
            _pl_resolve_cancel(t);
        unsigned long long fresh = 0;
        EXPECT_EQ(_pl_resolve_start((prefix + "fresh.example").c_str(), nullptr, &addr, Answers::done, &fresh),
                  PL_RESOLVE_PENDING)
            << "look-ups nobody waits for any more kept a new one from starting";
        _pl_resolve_cancel(fresh);
    }
}

/* Requests are counted against the peer that asked, its host and then its
 * connection: the connections of one host have 32 waiting at most, past
 * which the one asking the most gives up its oldest (answered -1), or the
 * new request fails when that is the asker's own; other hosts keep their
 * shares meanwhile; and past the 128 in all, the host asking the most,
 * then its connection asking the most, gives up its oldest. */
TEST(ResolveSilent, RequestsAreSharedPerHostThenPerConnection)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    iotest::activate();
    const int kPerHost = 32, kAtOnce = 128;
    auto peer = [](const char *host, unsigned long long connection) {
        pl_peer_t p = {inet_addr(host), connection + 1};
        return p;
    };
    const pl_peer_t a1 = peer("127.0.0.2", 0), a2 = peer("127.0.0.2", 1), b = peer("127.0.0.3", 2),
                    c = peer("127.0.0.4", 3), d = peer("127.0.0.5", 4);
    std::vector<unsigned long long> all, ofA1;
    int names = 0;
    auto ask = [&](const pl_peer_t *who) {
        struct sockaddr_in addr;
        unsigned long long ticket = 0;
        std::string name = "share-" + std::to_string(names++) + ".example";
        int rc = _pl_resolve_start(name.c_str(), who, &addr, Answers::done, &ticket);
        if (rc == PL_RESOLVE_PENDING)
            all.push_back(ticket);
        return std::make_pair(rc, ticket);
    };
    auto waiting = [](unsigned long long t) { return Answers::all().of(t).first == 1; };
    auto givenUp = [](unsigned long long t) {
        return Answers::all().waitFor(t, std::chrono::seconds(10)) && Answers::all().of(t).first == -1;
    };

    for (int i = 0; i < kPerHost; i++) {
        auto r = ask(&a1);
        ASSERT_EQ(r.first, PL_RESOLVE_PENDING) << "request " << i << " within its host's share";
        ofA1.push_back(r.second);
    }
    EXPECT_EQ(ask(&a1).first, -1) << "a connection past its host's share took another request's room";
    auto fromA2 = ask(&a2);
    EXPECT_EQ(fromA2.first, PL_RESOLVE_PENDING) << "another connection of the host found no room";
    EXPECT_TRUE(givenUp(ofA1[0])) << "the connection asking the most kept its oldest";
    EXPECT_TRUE(waiting(ofA1[1]));

    /* Other hosts keep their shares: 30 each for three more, and the
     * broker's own the rest of the 128. */
    for (const pl_peer_t *other : {&b, &c, &d}) {
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(ask(other).first, PL_RESOLVE_PENDING) << "another host found no room";
    }
    while ((int)all.size() - 1 < kAtOnce)
        ASSERT_EQ(ask(nullptr).first, PL_RESOLVE_PENDING) << "the broker's own found no room";
    auto past = ask(nullptr);
    EXPECT_EQ(past.first, PL_RESOLVE_PENDING) << "a host asking less was refused in place of the one asking most";
    EXPECT_TRUE(givenUp(ofA1[1])) << "past the bound in all, the host asking most kept its oldest";
    EXPECT_TRUE(waiting(fromA2.second)) << "the host's connection asking less gave way";
    EXPECT_TRUE(waiting(all[all.size() - 2]));
    for (unsigned long long t : all)
        _pl_resolve_cancel(t);
    EXPECT_TRUE(iotest::eventually([] { return _pl_resolve_under_way() == 0; }));
}

}  // namespace
