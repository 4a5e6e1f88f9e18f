// The content hosts' list: its exact signed bytes, its reading, its signature and serial, and which hosts a
// launcher ends up with from the kept list and the built-in one.

#include <gtest/gtest.h>

#include "common/highest_accepted.h"
#include "hosts/content_hosts.h"
#include "hosts/host_list.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_signer.h"

namespace varnok {
namespace {

// The signed bytes hold the serial and the hosts but not the signature, so signing with an empty
// signature and filling it in afterwards is sound. A change to either after this call makes the
// signature invalid.
HostList signedList(const testing::TestSigner& signer, std::int64_t serial, std::vector<ContentHost> hosts) {
  HostList list{serial, std::move(hosts), ""};
  list.signature = signer.signHex(hostListSignedBytes(list));
  return list;
}

// The signature is made over these bytes, so a different member order, an added space or another
// escape would make every signed list fail. The "ab" signature must not appear in them.
TEST(HostList, SignedBytesAreTheExactReEncoding) {
  HostList list{3, {{"https://cdn.example/a&b/", 10, "ru"}, {"http://10.0.0.2:8080", -1, ""}}, "ab"};
  EXPECT_EQ(hostListSignedBytes(list),
            R"({"serial":3,"hosts":[{"url":"https://cdn.example/a\u0026b/","priority":10,"region":"ru"},)"
            R"({"url":"http://10.0.0.2:8080","priority":-1,"region":""}]})");
  // A list without hosts is encoded with an empty array, not with null.
  EXPECT_EQ(hostListSignedBytes(HostList{}), R"({"serial":0,"hosts":[]})");

  // The served text reads back as the same list, signature included.
  auto read = decodeHostList(hostListDocument(list));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->serial, 3);
  EXPECT_EQ(read->hosts, list.hosts);
  EXPECT_EQ(read->signature, "ab");
}

TEST(HostList, Decoding) {
  // The defaults are what a body leaves when it lacks a member or gives it as null: serial 0 and
  // no hosts. Cases that expect an error leave them out.
  struct Case {
    const char* body;
    const char* error;  // empty: read
    std::int64_t serial = 0;
    std::vector<ContentHost> hosts = {};
  };
  // Unknown members such as `weight` and `note` are passed over, but a known member of the wrong
  // type refuses the whole list. A serial must be written as an integer, so 1.0 fails, and
  // 9223372036854775808 is one above the largest 64-bit signed value. Errors count hosts from 1:
  // the bad second entry is reported as server 2.
  const Case cases[] = {
      {R"({"serial":7,"hosts":[{"url":"https://a.example","priority":2,"region":"eu","weight":9}],"note":{}})", "",
       7, {{"https://a.example", 2, "eu"}}},
      {R"({"serial":1,"serial":2})", "", 2},  // the last of a repeated member counts
      {R"({"serial":null,"hosts":null,"signature":null})", ""},
      {R"({"hosts":[{"url":"https://a.example","priority":null,"region":null}]})", "", 0, {{"https://a.example", 0, ""}}},
      {"null", "список серверов контента должен быть объектом"},
      {"[]", "список серверов контента должен быть объектом"},
      {"<html>", "список серверов контента не JSON"},
      {R"({"serial":1.0})", "список серверов контента: поле serial: ожидается целое число"},
      {R"({"serial":"1"})", "список серверов контента: поле serial: ожидается целое число"},
      {R"({"serial":9223372036854775808})", "список серверов контента: поле serial: число не помещается в 64 бита"},
      {R"({"signature":5})", "список серверов контента: поле signature: ожидается строка"},
      {R"({"hosts":{}})", "список серверов контента: поле hosts: ожидается список"},
      {R"({"hosts":[{"url":"https://a.example"},"https://b.example"]})",
       "список серверов контента: сервер 2: ожидается объект"},
      {R"({"hosts":[{"url":"https://a.example","priority":"1"}]})",
       "список серверов контента: сервер 1: поле priority: ожидается целое число"},
      {R"({"hosts":[{"url":"https://a.example","region":5}]})",
       "список серверов контента: сервер 1: поле region: ожидается строка"},
      {R"({"hosts":[{"priority":1}]})", "список серверов контента: сервер 1: недопустимый адрес \"\""},
      {R"({"hosts":[{"url":"ftp://a.example"}]})",
       "список серверов контента: сервер 1: адрес \"ftp://a.example\" не http и не https"},
      {R"({"hosts":[{"url":"https://a.example/c?x=1"}]})",
       "список серверов контента: сервер 1: адрес сервера контента \"https://a.example/c?x=1\" с запросом или фрагментом"},
  };
  for (const Case& c : cases) {
    auto read = decodeHostList(c.body);
    // A list that was read gives an empty text here, so the one comparison catches a wrong refusal
    // as well as a wrong acceptance.
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.body;
    if (!read) continue;
    EXPECT_EQ(read->serial, c.serial) << c.body;
    EXPECT_EQ(read->hosts, c.hosts) << c.body;
  }
}

// One store, the lists in the order a launcher meets them.
TEST(HostList, OnlyTheProjectsSignatureAndAGrowingSerialAreAccepted) {
  // The registry is shared by all cases, so their order matters: each one meets the highest serial
  // left by those before it.
  testing::FakePlatform fake;
  testing::TestSigner project, other;
  const std::vector<ContentHost> hosts{{"https://a.example", 1, ""}};
  struct Case {
    const char* name;
    HostList list;
    std::string error;  // empty: accepted
    std::optional<std::int64_t> highestAfter;
  };
  // The address is changed after signing, so the signature still belongs to the old one.
  HostList altered = signedList(project, 9, hosts);
  altered.hosts[0].url = "https://elsewhere.example";
  // The order of the hosts is signed too. Swapping them is refused even though the hosts
  // themselves and their priorities are unchanged.
  HostList reordered = signedList(project, 9, {{"https://a.example", 1, ""}, {"https://b.example", 2, ""}});
  std::swap(reordered.hosts[0], reordered.hosts[1]);
  // The highest serial goes from none to 5 and then to 8. An equal serial is accepted, so the same
  // list can be served again, while 7 after 8 is refused. The forged lists carry 9, and the
  // highest must stay 8: if a bad signature could raise it, genuine lists with lower serials would
  // be locked out. A signature that is not hex gets the same text as a wrong one.
  const Case cases[] = {
      {"unsigned", HostList{5, hosts, ""}, "список серверов контента не подписан", std::nullopt},
      {"another key", signedList(other, 5, hosts), "подпись списка серверов контента недействительна", std::nullopt},
      {"good", signedList(project, 5, hosts), "", 5},
      {"served again", signedList(project, 5, hosts), "", 5},
      {"newer", signedList(project, 8, hosts), "", 8},
      {"old serial", signedList(project, 7, hosts),
       "устаревший список серверов контента: серийный номер 7 ниже уже принятого 8", 8},
      {"altered host", altered, "подпись списка серверов контента недействительна", 8},
      {"hosts reordered", reordered, "подпись списка серверов контента недействительна", 8},
      {"bad hex", HostList{9, hosts, "zz"}, "подпись списка серверов контента недействительна", 8},
  };
  for (const Case& c : cases) {
    auto accepted = acceptHostList(fake.userRegistry, c.list, project.publicKeyHex);
    EXPECT_EQ(accepted ? "" : accepted.error().text(), c.error) << c.name;
    EXPECT_EQ(highestAccepted(fake.userRegistry, kHostListSerialName).value(), c.highestAfter) << c.name;
  }
}

// The members are public because the lambdas of a test below reach them through a reference to
// this base class, which protected access would not allow. `builtIn` is out of priority order on
// purpose, so a comparison with `builtInInOrder` also proves the sorting.
class ContentHostsTest : public ::testing::Test {
 public:
  HostListTrust trust(bool allowHttp = false) const {
    return HostListTrust{project.publicKeyHex, builtIn, allowHttp};
  }
  // Takes `list` as served, counting the reports it makes.
  Status take(ContentHosts& hosts, const HostList& list) {
    // The list goes in as its served text, so decoding, signature and serial are all exercised.
    // The callback runs only when a refusal is reported, which is not every time a list is
    // refused.
    return hosts.take(hostListDocument(list), [this](const Error&) { ++reports; });
  }
  std::filesystem::path keptFile() const { return fake.folders.appData() / "Varnok" / "content_hosts.json"; }

  testing::FakePlatform fake;
  testing::TestSigner project, other;
  const std::vector<ContentHost> builtIn{{"https://second.example", 20, ""}, {"https://first.example", 10, ""}};
  const std::vector<ContentHost> builtInInOrder{{"https://first.example", 10, ""}, {"https://second.example", 20, ""}};
  int reports = 0;
};

TEST_F(ContentHostsTest, AnAcceptedListIsUsedAndKeptAcrossStarts) {
  ContentHosts hosts(fake.folders, fake.userRegistry, trust());
  EXPECT_EQ(hosts.current(), builtInInOrder);  // a first start

  // b and c share priority 5 and must keep the order the list gives them, while a comes last or
  // first by its priority alone.
  HostList list = signedList(project, 4, {{"https://b.example", 5, ""}, {"https://a.example", 1, "ru"},
                                          {"https://c.example", 5, ""}});
  ASSERT_TRUE(take(hosts, list));
  const std::vector<ContentHost> byPriority{{"https://a.example", 1, "ru"}, {"https://b.example", 5, ""},
                                            {"https://c.example", 5, ""}};
  EXPECT_EQ(hosts.current(), byPriority);
  EXPECT_EQ(highestAccepted(fake.userRegistry, kHostListSerialName).value(), 4);

  // A second object over the same folders and registry has no memory of the first, so its hosts
  // can come only from what was stored.
  ContentHosts restarted(fake.folders, fake.userRegistry, trust());
  EXPECT_EQ(restarted.current(), byPriority);
}

// The empty list is accepted and its serial counts, so it replaces the list with serial 2. Falling
// back to that older list's host would be wrong: the built-in ones apply.
TEST_F(ContentHostsTest, AListNamingNoHostsGivesTheBuiltInOnes) {
  ContentHosts hosts(fake.folders, fake.userRegistry, trust());
  ASSERT_TRUE(take(hosts, signedList(project, 2, {{"https://a.example", 1, ""}})));
  ASSERT_TRUE(take(hosts, signedList(project, 3, {})));
  EXPECT_EQ(hosts.current(), builtInInOrder);
  EXPECT_EQ(highestAccepted(fake.userRegistry, kHostListSerialName).value(), 3);
}

TEST_F(ContentHostsTest, ARefusedListLeavesTheHostsAsTheyWereAndIsReportedOnceForEachReason) {
  testing::LogCapture log;
  ContentHosts hosts(fake.folders, fake.userRegistry, trust());
  const std::vector<ContentHost> accepted{{"https://a.example", 1, ""}};
  ASSERT_TRUE(take(hosts, signedList(project, 6, accepted)));

  // The first two differ in serial but fail for the same reason, so they make one report. The last
  // is properly signed and fails only because 5 is below 6.
  const HostList refused[] = {signedList(other, 7, {{"https://evil.example", 0, ""}}),
                              signedList(other, 8, {{"https://evil.example", 0, ""}}),
                              HostList{9, {{"https://evil.example", 0, ""}}, ""},
                              signedList(project, 5, {{"https://old.example", 0, ""}})};
  // Each refusal is returned to the caller, also one that is not reported again.
  for (const HostList& list : refused) EXPECT_FALSE(take(hosts, list));
  EXPECT_FALSE(hosts.take("<html>", [this](const Error&) { ++reports; }));
  EXPECT_FALSE(hosts.take("<html>", [this](const Error&) { ++reports; }));
  // Another key twice, unsigned, older, not JSON twice: four reasons.
  EXPECT_EQ(reports, 4);
  EXPECT_TRUE(log.contains("Список серверов контента отклонён: подпись списка серверов контента недействительна"));
  EXPECT_EQ(hosts.current(), accepted);
  // The refused lists carried serials up to 9, and none of them may be recorded.
  EXPECT_EQ(highestAccepted(fake.userRegistry, kHostListSerialName).value(), 6);
}

TEST_F(ContentHostsTest, AKeptListThatNoLongerHoldsGivesTheBuiltInOnes) {
  struct Case {
    const char* name;
    std::function<void(ContentHostsTest&)> spoil;
  };
  const Case cases[] = {
      {"altered on disk",
       [](ContentHostsTest& t) {
         // The replacement has the same nine characters' length and leaves valid JSON, so only the
         // signature can give the change away.
         std::string text = testing::readFile(t.keptFile());
         text.replace(text.find("a.example"), 9, "z.example");
         testing::writeFile(t.keptFile(), text);
       }},
      {"not JSON", [](ContentHostsTest& t) { testing::writeFile(t.keptFile(), "{"); }},
      {"older than one accepted since",
       [](ContentHostsTest& t) { ASSERT_TRUE(recordAccepted(t.fake.userRegistry, kHostListSerialName, 12)); }},
  };
  for (const Case& c : cases) {
    testing::FakePlatform fresh;
    // The last case records serial 12. In a store carried over from it, the list with serial 11
    // would be refused at once, before anything could be spoiled.
    std::swap(fake.userRegistry.values, fresh.userRegistry.values);  // every case starts with an empty store
    std::filesystem::remove(keptFile());
    ContentHosts hosts(fake.folders, fake.userRegistry, trust());
    ASSERT_TRUE(take(hosts, signedList(project, 11, {{"https://a.example", 1, ""}}))) << c.name;
    c.spoil(*this);
    // The same object took the list a moment ago, so the kept file and the recorded serial must be
    // judged again when the hosts are asked for. In the last case the file is untouched, but its
    // 11 is now below 12.
    EXPECT_EQ(hosts.current(), builtInInOrder) << c.name;
  }
}

TEST_F(ContentHostsTest, PlainHttpHostsOnlyWhereTheDeploymentAllowsThem) {
  const std::vector<ContentHost> mixed{{"http://cache.lan:8080", 1, ""}, {"https://a.example", 2, ""}};
  ContentHosts strict(fake.folders, fake.userRegistry, trust(false));
  // A plain http host does not make the list fail. It is left out when the hosts are asked for,
  // and the kept list stays whole.
  ASSERT_TRUE(take(strict, signedList(project, 1, mixed)));
  EXPECT_EQ(strict.current(), (std::vector<ContentHost>{{"https://a.example", 2, ""}}));
  // Reads what `strict` kept: the http host is still in it and appears once the deployment allows
  // it.
  ContentHosts allowing(fake.folders, fake.userRegistry, trust(true));
  EXPECT_EQ(allowing.current(), mixed);

  // A list of plain http hosts only, in a deployment that allows none: the built-in ones.
  ASSERT_TRUE(take(strict, signedList(project, 2, {{"http://cache.lan:8080", 1, ""}})));
  // With its only host left out, the list counts as one that names none.
  EXPECT_EQ(strict.current(), builtInInOrder);
}

}  // namespace
}  // namespace varnok
