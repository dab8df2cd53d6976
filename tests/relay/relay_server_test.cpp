// The relay service from the outside: a real server on 127.0.0.1 with a
// temporary data folder and an injected clock, driven over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/devicekey.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "relay-server/relay_service.h"
#include "support/rawhttp.h"
#include "support/temp_home.h"
#include "support/tls_keys.h"

using namespace vs;
using namespace vs::relay;

namespace {

// `size` bytes of 'z', made up as they are read.
class ZStream final : public ByteStream {
 public:
  // The bytes are made on demand, so an upload of 80 MiB needs no buffer of that size in the test
  // process.
  explicit ZStream(uint64_t size) : left_(size) {}
  // Hands out min(n, left_) bytes and returns how many, so the last piece may be short and every
  // read after it returns 0. With 3000 bytes left and a buffer of 16384, one call gives 3000 and
  // the next gives 0. A chunked upload states no length, so that 0 is what marks its end.
  long long read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::memset(buf, 'z', k);
    left_ -= k;
    return static_cast<long long>(k);
  }
  std::string error() const override { return {}; }

 private:
  // Bytes still to be handed out. It is only ever counted down and there is no rewind, so a stream
  // serves one request; the upload helpers build a new one for each call.
  uint64_t left_;
};

// 83886080 bytes. The ull suffix keeps the product in 64 bits, matching the uint64_t sizes it is
// compared with. EveryRefusalIsLoggedOnceWithoutSecrets writes this number plus one by hand in a
// raw header, so a change of the limit has to be made there too.
constexpr uint64_t k80MiB = 80ull * 1024 * 1024;

// The identity a test speaks with. It is filled by position, so the order of the fields matters:
// id, secret, name, then kind, which stays "desktop" where an initializer gives three values.
struct Dev {
  std::string id, secret, name, kind = "desktop";
};

// What one side of a pairing needs to use it. Both sides hold the same id and token; tests also
// build bonds with an altered token or a made-up id to provoke refusals.
struct Bond {
  std::string id, token;
};

// GoogleTest builds a new fixture object for each test, so each one has its own folder, clock,
// logs and relay. The helpers check with EXPECT and carry on, so after a failed request they may
// return empty strings or null JSON and the test's later checks fail as well.
class RelayServerTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE holds for the whole test process and is not undone in TearDown.
  void SetUp() override {
    // As the relay's main() does: a receiver that goes away in the middle
    // of a zero-copy send must not end the process.
    signal(SIGPIPE, SIG_IGN);
    startServer();
  }
  // The relay has to stop before its folder is deleted, because it works on the database and the
  // item files in there.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_.root());
  }

  // Builds the options, applies tweak_ and starts a relay on the data folder. A test may call it
  // again after server_.reset(): the folder is kept, so devices, bonds and items are found again,
  // while the port is read anew and may differ.
  void startServer() {
    RelayOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test programs can run side by side. The real
    // number is known only after start(), which is why port_ is read last.
    o.port = 0;
    o.dataDir = dir_.root() + "/data";
    o.log = true;
    // Lines are written while requests are served, possibly at the moment the test thread reads
    // them, so the sink and the readers all take logMu_.
    o.logSink = [this](const std::string& line) {
      std::lock_guard lk(logMu_);
      logs_.push_back(line);
    };
    o.trustProxy = true;  // lets a test speak from several addresses
    // The relay's time stands still until a test adds to clock_. That makes limits testable to the
    // second, such as online at 30 s and offline at 31 s, without sleeping. Long polls are the
    // exception: their wait runs in real time.
    o.clock = [this] { return clock_.load(); };
    // Applied after the defaults above, so a test can override each of them. It stays set for
    // later starts within the same test.
    if (tweak_) tweak_(o);
    server_ = std::make_unique<RelayServer>(o);
    // start() returns an Error that tests true on failure. A failing ASSERT leaves startServer()
    // only, not the test that called it, and port_ then keeps its former value.
    ASSERT_FALSE(server_->start());
    port_ = server_->port();
  }

  // All requests made through the client helpers end here, except the sized uploads and the large
  // download, which set up their own. The timeout of 60 s is above the longest wait=20 used in the
  // tests, so a long poll is ended by the relay and not by the client.
  ClientResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                      http::HeaderList headers = {}) {
    ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = body;
    r.headers = std::move(headers);
    r.timeoutMs = 60000;
    return httpDo(r);
  }
  ClientResponse post(const std::string& path, const json& body, http::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, body.dump(), std::move(headers));
  }
  // The identity as headers, for GETs and for uploads, whose body is the item itself. identity()
  // below is the same proof as members of a JSON body.
  static http::HeaderList auth(const Dev& d) { return {{"X-Device-Id", d.id}, {"X-Device-Secret", d.secret}}; }
  static json identity(const Dev& d) {
    return json{{"device_id", d.id}, {"device_secret", d.secret}, {"kind", d.kind}, {"name", d.name}};
  }
  // Parses without exceptions: a body that is not JSON, such as a plain text refusal, gives a
  // discarded value instead of an object. Calling value() on that would throw, so check the status
  // first or test is_object(), as join() does.
  static json parse(const ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // Besides fetching a code, this makes the relay know the host: a first call with an unseen id
  // registers it with the secret sent along. Several tests call it for that effect alone.
  std::string createCode(const Dev& host) {
    auto r = post("/v1/pair/create", identity(host));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).value("code", "");
  }
  // Returns the reply with the HTTP status added as "status", since a wrong code is answered with
  // status 200 and "ok": false, while a rate limit shows as 429 with plain text. Text replies are
  // wrapped as {"text": ...} so that callers can read members in both cases. fromAddr counts as
  // the caller's address because startServer() turns trustProxy on.
  json join(const Dev& d, const std::string& code, const std::string& fromAddr = "203.0.113.9") {
    json body = identity(d);
    body["code"] = code;
    auto r = post("/v1/pair/join", body, {{"X-Forwarded-For", fromAddr}});
    json j = parse(r);
    if (!j.is_object()) j = json{{"text", r.body}};
    j["status"] = r.status;
    return j;
  }
  // Pairs as the clients do: the joiner joins, the host collects the
  // pairing (and shows the safety code), which lets the bond carry items.
  Bond pair(const Dev& host, const Dev& joiner) {
    std::string code = createCode(host);
    json j = join(joiner, code);
    EXPECT_EQ(j.value("ok", false), true) << j.dump();
    collect(host, code);
    return {j.value("bond_id", ""), j.value("token", "")};
  }
  // Uses up the one time the host can read the token: a second status call for the same code is
  // answered 410. A test that wants to look at the host's reply itself must therefore join without
  // pair().
  void collect(const Dev& host, const std::string& code) {
    auto r = call("GET", "/v1/pair/status?code=" + code, {}, auth(host));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r).value("paired", false), true) << r.body;
  }
  // rawName goes into X-Filename exactly as given, so the caller does the encoding. That way a
  // test decides which bytes the relay has to decode.
  ClientResponse put(const Dev& from, const Bond& b, const std::string& to, const std::string& rawName,
                     const std::string& data) {
    return call("POST", "/v1/xfer/put", data,
                {{"X-Device-Id", from.id},
                 {"X-Device-Secret", from.secret},
                 {"X-Bond-Id", b.id},
                 {"X-Bond-Token", b.token},
                 {"X-To-Device", to},
                 {"X-Filename", rawName},
                 {"Content-Type", "application/octet-stream"}});
  }
  // The returned list is what the relay offers to d now. A reply without "items" would read as
  // null, which also counts as empty, so the status check above the return is what tells a refusal
  // from an empty list.
  json pending(const Dev& d) {
    auto r = call("GET", "/v1/xfer/pending", {}, auth(d));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["items"];
  }
  // One call does two things: it marks d as seen now, under its current name, and returns the
  // peers of the bonds it proves. Bonds that it cannot prove are left out of the answer and do not
  // fail the call, so tests count the peers.
  json presence(const Dev& d, const std::vector<Bond>& bonds) {
    json body = identity(d);
    body["bonds"] = json::array();
    for (const auto& b : bonds) body["bonds"].push_back(json{{"bond_id", b.id}, {"token", b.token}});
    auto r = post("/v1/presence", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["peers"];
  }
  // Counts the files on disk and not the listed items, which shows leftovers of refused, expired
  // or delivered items that pending() would not. The cast to void only quiets the warning about an
  // unused loop variable. The folder has to exist, as the iterator throws otherwise.
  size_t itemFiles() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.root() + "/data/items")) (void)e, ++n;
    return n;
  }

  // Returns a copy, so callers can go through the lines without holding the lock against the
  // relay's threads.
  std::vector<std::string> allLogs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  // The refusal lines logged since the last clearLogs(), once there is one
  // (the line is written as the reply goes out).
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // The deadline uses the real steady clock, because clock_ does not move by itself. Lines are
    // collected from scratch in each round, so none is counted twice, and an empty result means
    // that five seconds passed without a refusal.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
      out.clear();
      for (const auto& l : allLogs())
        if (l.rfind("refused ", 0) == 0) out.push_back(l);
      if (!out.empty() || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void clearLogs() {
    std::lock_guard lk(logMu_);
    logs_.clear();
  }

  // Starts the relay again on the same data with other options.
  void restartWith(std::function<void(RelayOptions&)> tweak) {
    // The running relay goes first, so that two of them never work on the same data folder.
    // Everything stored stays, unless the test removes the folder itself.
    server_.reset();
    tweak_ = std::move(tweak);
    startServer();
  }
  // An upload of `size` bytes of 'z', with its length or chunked.
  ClientResponse putSized(const Dev& from, const Bond& b, const std::string& to, uint64_t size, bool chunked) {
    ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/xfer/put";
    r.headers = {{"X-Device-Id", from.id}, {"X-Device-Secret", from.secret}, {"X-Bond-Id", b.id},
                 {"X-Bond-Token", b.token}, {"X-To-Device", to},         {"X-Filename", "z.bin"}};
    // The request holds only a pointer to this stream, so it must live until httpDo() has
    // returned. A local variable is enough, as the call returns with the finished reply.
    ZStream body(size);
    r.bodyStream = &body;
    // -1 stands for an unknown length and makes the client send chunks. The relay then cannot
    // refuse by Content-Length and has to count the bytes as they come, which is a separate path
    // through its limits.
    r.bodyLength = chunked ? -1 : static_cast<long long>(size);
    r.timeoutMs = 60000;
    return httpDo(r);
  }
  // The default is written uint64_t{0} because value() returns the type of its default; a plain 0
  // would read the size as an int.
  uint64_t pendingSum(const Dev& d) {
    uint64_t n = 0;
    for (const auto& it : pending(d)) n += it.value("size", uint64_t{0});
    return n;
  }
  // A device the relay has not met, so that a limit per device cannot be the one that answers. The
  // id is padded with 'x' to 32 characters: prefix "n" and i = 7 give "n7" and thirty 'x'. The
  // prefix keeps two series with the same numbers apart.
  static Dev fresh(const std::string& prefix, int i) {
    std::string id = prefix + std::to_string(i);
    id += std::string(32 - id.size(), 'x');
    return Dev{id, "secret-of-a-fresh-guessing-device-" + std::to_string(i), "G"};
  }

  // Empty unless a test calls restartWith(); startServer() checks for that before using it.
  std::function<void(RelayOptions&)> tweak_;
  vs::testing::TempHome dir_;
  // Guards logs_, which the relay's threads fill and the test thread reads and clears.
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Seconds since 1970, starting at a fixed value so that runs are alike. It is atomic because the
  // relay reads it while a test moves it on. RelayKeysTest signs with the same value, so moving it
  // also ages signatures.
  std::atomic<int64_t> clock_{1'700'000'000};
  // Declared after the folder, the logs and the clock. Members are destroyed in reverse order, so
  // the relay, whose callbacks reach back into this object, goes before what they use.
  std::unique_ptr<RelayServer> server_;
  int port_ = 0;
  // The three standing devices have ids that derive from no key, so they count as devices known by
  // their secret alone. They are not const: a test may rename one to see its newest name travel. B
  // is the phone, which makes a mix-up of the two sides visible in "kind".
  Dev a_{"aaaa0000aaaa0000aaaa0000aaaa0000", "secret-of-a-secret-of-a-secret-of-a-123456", "Alpha"};
  Dev b_{"bbbb1111bbbb1111bbbb1111bbbb1111", "secret-of-b-secret-of-b-secret-of-b-123456", "Beta", "phone"};
  Dev c_{"cccc2222cccc2222cccc2222cccc2222", "secret-of-c-secret-of-c-secret-of-c-123456", "Gamma"};
};

// Walks one pairing and one item through all the steps with the raw replies in view, where other
// tests use pair() and look only at the outcome.
TEST_F(RelayServerTest, PairPresenceAndTransferHappyPath) {
  auto r = post("/v1/pair/create", identity(a_));
  ASSERT_EQ(r.status, 200) << r.body;
  json created = parse(r);
  std::string code = created.value("code", "");
  EXPECT_EQ(created.value("ok", false), true);
  EXPECT_EQ(created.value("expires_in", 0), 300);
  ASSERT_EQ(code.size(), 6u);
  // The code is handled as a string throughout, since it may begin with zeros.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

  auto st = call("GET", "/v1/pair/status?code=" + code, {}, auth(a_));
  ASSERT_EQ(st.status, 200) << st.body;
  // The default given to value() is the opposite of what is expected, here true, so a reply that
  // lacks the member fails the check instead of passing by accident. The same pattern recurs
  // wherever a flag is read.
  EXPECT_EQ(parse(st).value("paired", true), false);

  json joined = join(b_, code);
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  EXPECT_EQ(joined["peer"].value("device_id", ""), a_.id);
  EXPECT_EQ(joined["peer"].value("name", ""), "Alpha");
  EXPECT_EQ(joined["peer"].value("kind", ""), "desktop");
  Bond bond{joined.value("bond_id", ""), joined.value("token", "")};
  EXPECT_GE(bond.id.size(), 32u);
  EXPECT_GE(bond.token.size(), 32u);

  // The host collects the same bond through the status call.
  json paired = parse(call("GET", "/v1/pair/status?code=" + code, {}, auth(a_)));
  EXPECT_EQ(paired.value("paired", false), true);
  EXPECT_EQ(paired.value("bond_id", ""), bond.id);
  EXPECT_EQ(paired.value("token", ""), bond.token);
  EXPECT_EQ(paired["peer"].value("device_id", ""), b_.id);
  EXPECT_EQ(paired["peer"].value("name", ""), "Beta");
  EXPECT_EQ(paired["peer"].value("kind", ""), "phone");

  // Both report presence; each sees the other online, under its newest name.
  presence(b_, {bond});
  a_.name = "Alpha Renamed";
  json peersOfA = presence(a_, {bond});
  ASSERT_EQ(peersOfA.size(), 1u);
  EXPECT_EQ(peersOfA[0].value("device_id", ""), b_.id);
  EXPECT_EQ(peersOfA[0].value("bond_id", ""), bond.id);
  EXPECT_EQ(peersOfA[0].value("online", false), true);
  json peersOfB = presence(b_, {bond});
  ASSERT_EQ(peersOfB.size(), 1u);
  EXPECT_EQ(peersOfB[0].value("name", ""), "Alpha Renamed");

  // An item from A to B: listed for B only, fetched once, then gone.
  std::string data = "hello through the relay";
  // The name is form-encoded: '+' stands for a space and %E4%B8%AD is the UTF-8 of one Chinese
  // character. The relay lists it decoded, as "hello world 中.txt".
  auto up = put(a_, bond, b_.id, "hello+world+%E4%B8%AD.txt", data);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(pending(a_).empty());
  json items = pending(b_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("name", ""), "hello world 中.txt");
  EXPECT_EQ(items[0].value("from_name", ""), "Alpha Renamed");
  EXPECT_EQ(items[0].value("size", 0), static_cast<int>(data.size()));
  std::string itemID = items[0].value("id", "");
  auto got = call("GET", "/v1/xfer/get?id=" + itemID, {}, auth(b_));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  EXPECT_TRUE(pending(b_).empty());
  // The first complete fetch has delivered the item, so the same id is unknown from then on and
  // its file is gone as well.
  EXPECT_EQ(call("GET", "/v1/xfer/get?id=" + itemID, {}, auth(b_)).status, 404);
  EXPECT_EQ(itemFiles(), 0u);

  // Presence: 30 s after B was last seen it is still online, a second later not.
  presence(b_, {bond});
  // Only B's own calls count as seeing B. If B was last seen at T, A's question at T+30 does not
  // renew that, so at T+31 B is offline although A has just asked about it.
  clock_ += 30;
  EXPECT_EQ(presence(a_, {bond})[0].value("online", false), true);
  clock_ += 1;
  EXPECT_EQ(presence(a_, {bond})[0].value("online", true), false);
}

// Covers both ways of sending the secret, in headers and in the JSON body, so that no route can
// leave the check out unnoticed.
TEST_F(RelayServerTest, DeviceSecretIsCheckedOnEveryCall) {
  createCode(a_);  // registers A
  Dev wrong = a_;
  wrong.secret = "not-the-secret-of-a-at-all-0000000000";
  EXPECT_EQ(post("/v1/pair/create", identity(wrong)).status, 401);
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(wrong)).status, 401);
  EXPECT_EQ(post("/v1/presence", identity(wrong)).status, 401);
  // The code here is arbitrary. The answer is 401 about the secret and nothing about the code,
  // which shows that the device is checked before the code is looked up.
  auto r = call("GET", "/v1/pair/status?code=123456", {}, auth(wrong));
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("wrong device secret"), std::string::npos);
  // Missing or malformed identities.
  EXPECT_EQ(call("GET", "/v1/xfer/pending").status, 401);
  // An identity that is missing altogether gives 401, while one that breaks the format gives 400:
  // first an id with a slash, then a secret that is too short. Both come with an otherwise valid
  // partner, so each case has a single cause.
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, {{"X-Device-Id", "a/b"}, {"X-Device-Secret", a_.secret}}).status,
            400);
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, {{"X-Device-Id", a_.id}, {"X-Device-Secret", "short"}}).status, 400);
  // The secret is stored only as a salted hash.
  std::string db = vs::testing::readFile(dir_.root() + "/data/relay.db") +
                   vs::testing::readFile(dir_.root() + "/data/relay.db-wal");
  // The main file and the write-ahead log are searched together, because SQLite in WAL mode leaves
  // recent writes in the log until a checkpoint moves them over.
  EXPECT_EQ(db.find(a_.secret), std::string::npos);
  // The right secret still works, also after a restart.
  server_.reset();
  // Same folder, new relay object: what passes now was read back from disk and not from memory.
  startServer();
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(a_)).status, 200);
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(wrong)).status, 401);
}

TEST_F(RelayServerTest, BondScopedCallsCheckMembershipAndToken) {
  Bond ab = pair(a_, b_);
  // Same length and same tail as the real token, only the first four characters differ. The
  // refusal thus comes from comparing the token and not from its format.
  Bond bad{ab.id, "0000" + ab.token.substr(4)};
  createCode(c_);  // registers C

  struct Case {
    const char* what;
    Dev from;
    Bond bond;
    std::string to;
    int status;
    const char* text;
  };
  // An outsider who holds the right token gets the same "unknown bond" as someone naming a bond
  // that does not exist, so the reply does not tell the outsider that the bond is there.
  // Membership is therefore decided before the token.
  const Case cases[] = {
      {"wrong token", a_, bad, b_.id, 403, "wrong bond token"},
      {"unknown bond", a_, Bond{"feedfeedfeedfeedfeedfeedfeedfeed", ab.token}, b_.id, 403, "unknown bond"},
      {"outsider with the right token", c_, ab, b_.id, 403, "unknown bond"},
      {"recipient outside the bond", a_, ab, c_.id, 403, "X-To-Device"},
  };
  for (const auto& c : cases) {
    auto r = put(c.from, c.bond, c.to, "x.txt", "data");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
  }
  // A refusal must leave nothing behind: neither a listed item for either recipient nor a
  // half-written file in the folder.
  EXPECT_TRUE(pending(b_).empty());
  EXPECT_TRUE(pending(c_).empty());
  EXPECT_EQ(itemFiles(), 0u);

  // Presence leaves out bonds that the caller cannot prove.
  EXPECT_TRUE(presence(a_, {bad}).empty());
  EXPECT_TRUE(presence(c_, {ab}).empty());
  // A bond with a false token does not spoil the rest of the request: of the two entries sent, the
  // good one is answered.
  EXPECT_EQ(presence(a_, {bad, ab}).size(), 1u);

  // Unpair needs the token too; afterwards the bond is gone for both.
  json body{{"bond_id", ab.id}, {"device_id", a_.id}, {"device_secret", a_.secret}, {"token", bad.token}};
  EXPECT_EQ(post("/v1/unpair", body).status, 403);
  // This upload does two jobs. It shows that the unpair with the wrong token left the bond
  // working, and it leaves an item waiting that the real unpair has to remove.
  ASSERT_EQ(put(a_, ab, b_.id, "left.txt", "waiting").status, 200);
  body["token"] = ab.token;
  auto r = post("/v1/unpair", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(pending(b_).empty());  // the bond's waiting items went with it
  EXPECT_EQ(itemFiles(), 0u);
  EXPECT_TRUE(presence(b_, {ab}).empty());
  // A did the unpairing, B tries to send: the bond has ended for the side that did not ask for it
  // as well.
  EXPECT_EQ(put(b_, ab, a_.id, "x.txt", "data").status, 403);
}

TEST_F(RelayServerTest, AnotherDevicesItemCannotBeFetched) {
  Bond ab = pair(a_, b_);
  // C is a registered device bonded to the same sender, so it is refused for not being the
  // recipient and not for being a stranger to A.
  pair(a_, c_);
  ASSERT_EQ(put(a_, ab, b_.id, "for-b.txt", "only for b").status, 200);
  std::string id = pending(b_)[0].value("id", "");
  EXPECT_TRUE(pending(c_).empty());
  // The sender is in this list too: having uploaded an item gives no right to fetch it. Both get
  // 404, as if there were no such id.
  for (const Dev& other : {c_, a_}) {
    auto r = call("GET", "/v1/xfer/get?id=" + id, {}, auth(other));
    EXPECT_EQ(r.status, 404) << other.name;
    EXPECT_EQ(r.body.find("only for b"), std::string::npos);
  }
  // Comes last on purpose: the refused fetches above must not have counted as deliveries.
  EXPECT_EQ(call("GET", "/v1/xfer/get?id=" + id, {}, auth(b_)).body, "only for b");
}

TEST_F(RelayServerTest, CodesExpireAreUsedOnceAndAreReplacedByANewOne) {
  // Expired: 300 s is the last joinable second.
  std::string code = createCode(a_);
  // The code was made at T and the clock now stands at T+300, where the join is refused. The next
  // block stops at T+299, where it still works, so the two together fix the edge to the second.
  clock_ += 300;
  json late = join(b_, code);
  EXPECT_EQ(late.value("ok", true), false);
  EXPECT_EQ(late.value("error", ""), "配对码无效或已过期");
  // An expired code is no error for its host: the status call still answers with JSON that says
  // "paired": false.
  EXPECT_EQ(parse(call("GET", "/v1/pair/status?code=" + code, {}, auth(a_))).value("paired", true), false);

  // Used once: a second joiner with the same code fails, the first bond stays.
  code = createCode(a_);
  clock_ += 299;
  EXPECT_EQ(join(b_, code).value("ok", false), true);
  // C has done nothing wrong before this and the code is still within its time, so the refusal can
  // only come from the code having been used.
  json again = join(c_, code);
  EXPECT_EQ(again.value("ok", true), false);
  EXPECT_EQ(again.value("error", ""), "配对码无效或已过期");

  // A new pairing of the same host retires its earlier code.
  std::string first = createCode(a_);
  std::string second = createCode(a_);
  // The retired code is tried first. Its failure must not touch the newer code, which the same
  // device then joins with.
  EXPECT_EQ(join(c_, first).value("ok", true), false);
  EXPECT_EQ(join(c_, second).value("ok", false), true);

  // Hosting and joining on one device is refused.
  json own = join(a_, createCode(a_));
  EXPECT_EQ(own.value("ok", true), false);
  EXPECT_EQ(own.value("error", ""), "不能与本机配对");
}

// The second pairing has the roles swapped, B hosting and A joining. A bond belongs to the two
// devices whoever hosts, so the older one is replaced and its waiting item goes with it.
TEST_F(RelayServerTest, PairingAgainReplacesTheOldBond) {
  Bond first = pair(a_, b_);
  ASSERT_EQ(put(a_, first, b_.id, "old.txt", "old").status, 200);
  Bond second = pair(b_, a_);
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(presence(a_, {first}).empty());
  EXPECT_EQ(presence(a_, {second}).size(), 1u);
  EXPECT_TRUE(pending(b_).empty());
}

TEST_F(RelayServerTest, ActiveCodesCannotBeGuessed) {
  std::string code = createCode(a_);
  // A guess that is wrong for certain: "000000" unless that happens to be the real code, then
  // "000001".
  std::string wrongCode = code == "000000" ? "000001" : "000000";
  // Ten wrong guesses from one device: even the right code is refused now.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(join(b_, wrongCode, "198.51.100.1").value("ok", true), false);
  // The right code, from an address without any failure: what blocks it is the count kept for the
  // device.
  json blocked = join(b_, code, "198.51.100.2");
  EXPECT_EQ(blocked.value("status", 0), 429);
  // Fresh devices from one address are limited by the address.
  for (int i = 0; i < 10; ++i) {
    // Ten devices with one failure each, so no count per device comes near its limit while the
    // count for the shared address reaches ten.
    Dev d{"d" + std::to_string(i) + "000000000000000000000000000000", "secret-for-a-fresh-device-0000", "D"};
    // A wrong code is an ordinary answer with status 200 and "ok": false. Status 429 appears only
    // once a limit is reached, so this line also proves that none of the ten was blocked early.
    EXPECT_EQ(join(d, wrongCode, "198.51.100.7").value("status", 0), 200);
  }
  // C has not failed before and sends the right code, which leaves its address as the only ground
  // for refusal. The next join, from another address, shows that the refused attempt used up
  // neither the code nor C's own allowance.
  EXPECT_EQ(join(c_, code, "198.51.100.7").value("status", 0), 429);
  // Another device from another address still gets in, and the limit passes.
  EXPECT_EQ(join(c_, code, "198.51.100.8").value("ok", false), true);
  // A little over a minute after the failures they no longer count. A new code is needed for the
  // last join because C has used the first one.
  clock_ += 61;
  EXPECT_EQ(join(b_, createCode(a_), "198.51.100.2").value("ok", false), true);
}

TEST_F(RelayServerTest, ItemsAreLimitedTo80MiB) {
  Bond ab = pair(a_, b_);
  // Does the same as putSized() for a fixed pair of devices, but with twice the time limit for
  // uploads of this size.
  auto send = [&](uint64_t size, bool chunked) {
    ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/xfer/put";
    r.headers = {{"X-Device-Id", a_.id}, {"X-Device-Secret", a_.secret}, {"X-Bond-Id", ab.id},
                 {"X-Bond-Token", ab.token}, {"X-To-Device", b_.id}, {"X-Filename", "big.bin"}};
    ZStream body(size);
    r.bodyStream = &body;
    r.bodyLength = chunked ? -1 : static_cast<long long>(size);
    r.timeoutMs = 120000;
    return httpDo(r);
  };
  // One byte over with a stated length: Content-Length alone is enough for the relay to refuse,
  // which is why the reply may overtake the upload.
  auto over = send(k80MiB + 1, false);
  // The refusal may arrive before curl has finished sending.
  if (over.ok()) {
    EXPECT_EQ(over.status, 413) << over.body;
  }
  // The same size without a stated length, so the relay finds out only after it has taken in 80
  // MiB and must then also drop what it had stored.
  auto overChunked = send(k80MiB + 1, true);
  if (overChunked.ok()) {
    EXPECT_EQ(overChunked.status, 413) << overChunked.body;
  }
  EXPECT_TRUE(pending(b_).empty());
  EXPECT_EQ(itemFiles(), 0u);

  // Exactly 83886080 bytes are accepted, sent in chunks so that the counting path is the one
  // tested at the edge. Together with the two uploads above this makes the limit inclusive.
  auto exact = send(k80MiB, true);
  ASSERT_EQ(exact.status, 200) << exact.body << exact.error;
  json items = pending(b_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("size", uint64_t{0}), k80MiB);
}

TEST_F(RelayServerTest, ItemsExpireAfter24Hours) {
  Bond ab = pair(a_, b_);
  ASSERT_EQ(put(a_, ab, b_.id, "late.txt", "too late").status, 200);
  std::string id = pending(b_)[0].value("id", "");
  // 86399 seconds after the upload the item is still listed; one second later, at 86400, it is
  // gone.
  clock_ += 24 * 3600 - 1;
  EXPECT_EQ(pending(b_).size(), 1u);
  clock_ += 1;
  EXPECT_TRUE(pending(b_).empty());
  EXPECT_EQ(call("GET", "/v1/xfer/get?id=" + id, {}, auth(b_)).status, 404);
  // Expiry works in two steps: by its time alone the item is no longer listed or served, and
  // sweep() makes sure that its file goes. The test calls it directly, so the count of files does
  // not depend on when else it may run.
  server_->sweep();
  EXPECT_EQ(itemFiles(), 0u);
}

// Each case names a fragment of the reply as well as the status, because several different faults
// share status 400.
TEST_F(RelayServerTest, MalformedRequestsGetClearErrors) {
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    const char* text;
  };
  // 70 KiB of blanks between two braces is valid JSON, so the 413 is about size and cannot be a
  // parsing error in disguise.
  std::string big(70 * 1024, ' ');
  const Case cases[] = {
      {"not JSON", "POST", "/v1/pair/create", "{\"device_id\":", 400, "bad JSON"},
      {"not an object", "POST", "/v1/presence", "[1,2]", 400, "an object is expected"},
      {"number id", "POST", "/v1/pair/join", R"({"device_id":5,"device_secret":"x"})", 400, "device_id must be"},
      {"bonds not a list", "POST", "/v1/presence",
       json{{"device_id", a_.id}, {"device_secret", a_.secret}, {"bonds", "x"}}.dump(), 400, "bonds"},
      {"empty body", "POST", "/v1/unpair", "", 400, "bad JSON"},
      {"oversized JSON", "POST", "/v1/pair/create", "{" + big + "}", 413, "too large"},
      {"wrong method", "GET", "/v1/pair/create", "", 405, "method not allowed"},
      {"unknown path", "GET", "/v1/nothing", "", 404, "not found"},
      {"status without code", "GET", "/v1/pair/status", "", 400, "code required"},
  };
  for (const auto& c : cases) {
    // The identity goes along in the headers of every case, so the one that needs it, the status
    // call without a code, gets as far as the missing code.
    http::HeaderList h = auth(a_);
    if (c.method == "POST") h.emplace_back("Content-Type", "application/json");
    auto r = call(c.method, c.path, c.body, h);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
  }
  // Broken header lines and encodings: refused, and the server goes on.
  const char* raws[] = {
      "GET /v1/xfer/pending HTTP/1.1\r\nHost: x\r\nX-Device-Id\r\n\r\n",
      "POST /v1/pair/create HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /v1/xfer/get?id=%zz HTTP/1.1\r\nHost: x\r\nX-Device-Id: \xff\xfe\r\n\r\n",
      "POST /v1/xfer/put HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  // Sent over a bare socket, since an HTTP client would not produce requests like these. Reading
  // stops at the end of the reply's headers, because the status line is all that is checked.
  for (const char* raw : raws) {
    vs::test::RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.send(raw);
    std::string reply = conn.readUntil("\r\n\r\n");
    // Any 4xx will do here: the request has to be turned away as the sender's mistake, and neither
    // a 5xx nor a closed connection without a reply passes.
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << raw << " -> " << reply;
  }
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(a_)).status, 200);
}

// The relay is reached by its public DNS name, often through a proxy on
// loopback: the desktop program's rule that a Host must name the computer is
// not the relay's.
TEST_F(RelayServerTest, EveryHostNameIsServed) {
  // One public name, one with a port and one loopback name. The addresses behind them play no
  // part, as the connection goes straight to port_ and only the Host line differs.
  for (const char* host : {"relay.veltosend.example", "relay.home.example:8443", "localhost"}) {
    vs::test::RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    // "Connection: close" makes the relay end the connection after its reply, and readAll() needs
    // that end in order to return.
    conn.send(std::string("GET /healthz HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    std::string reply = conn.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << host << " -> " << reply;
  }
}

TEST_F(RelayServerTest, TheHostCollectsTheTokenOnceAndTheRelayForgetsIt) {
  std::string code = createCode(a_);
  json joined = join(b_, code);
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  std::string token = joined.value("token", "");
  ASSERT_FALSE(token.empty());
  // A function and not a stored string, because the files must be read again after each step that
  // is meant to change them.
  auto db = [&] {
    return vs::testing::readFile(dir_.root() + "/data/relay.db") +
           vs::testing::readFile(dir_.root() + "/data/relay.db-wal");
  };
  json st = parse(call("GET", "/v1/pair/status?code=" + code, {}, auth(a_)));
  EXPECT_EQ(st.value("token", ""), token);
  // Collected: nowhere in the database files, free pages and log included.
  EXPECT_EQ(db().find(token), std::string::npos);
  auto again = call("GET", "/v1/pair/status?code=" + code, {}, auth(a_));
  // 410 and not "paired": false: the pairing did happen, but its token is no longer to be had. The
  // host must keep what the first reply gave it.
  EXPECT_EQ(again.status, 410) << again.body;
  EXPECT_EQ(again.body.find(token), std::string::npos);
  // The bond itself works on.
  Bond bond{joined.value("bond_id", ""), token};
  // The relay still recognises the token although its files no longer hold it in readable form.
  EXPECT_EQ(put(a_, bond, b_.id, "after.txt", "still bonded").status, 200);

  // A token nobody collects goes once its code has expired.
  std::string code2 = createCode(c_);
  json joined2 = join(b_, code2);
  std::string token2 = joined2.value("token", "");
  ASSERT_FALSE(token2.empty());
  // The code lives for 300 seconds; the further 61 put the clock clearly past that before the
  // sweep runs.
  clock_ += 300 + 61;
  server_->sweep();
  EXPECT_EQ(db().find(token2), std::string::npos);
}

TEST_F(RelayServerTest, EveryRefusalIsLoggedOnceWithoutSecrets) {
  Bond ab = pair(a_, b_);
  clearLogs();
  // `call` performs the refused request and `line` is the part of the log line it has to leave.
  // The functions capture the test's locals by reference, so they are run within this test.
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string line;
  };
  // No code is open at this point, since the one that pair() made has been used. So any code fails
  // here and none has to be compared first.
  std::string wrongCode = "000000";
  const Case cases[] = {
      {"too large", [&] {
         // Announces 83886081 bytes, one more than 80 MiB, and sends only the headers. The relay
         // must refuse from the announced length, without waiting for a body that never comes.
         vs::test::RawConn conn(port_);
         conn.send("POST /v1/xfer/put HTTP/1.1\r\nHost: x\r\nX-Device-Id: " + a_.id + "\r\nX-Device-Secret: " +
                   a_.secret + "\r\nX-Bond-Id: " + ab.id + "\r\nX-Bond-Token: " + ab.token +
                   "\r\nContent-Length: 83886081\r\n\r\n");
         std::string head = conn.readUntil("\r\n\r\n");
         return head.rfind("HTTP/1.1 413", 0) == 0 ? 413 : 0;
       },
       "refused POST /v1/xfer/put 413: item too large"},
      {"unknown bond", [&] { return put(a_, Bond{"feedfeedfeedfeedfeedfeedfeedfeed", ab.token}, b_.id, "x", "d").status; },
       "refused POST /v1/xfer/put 403: unknown bond"},
      {"wrong token", [&] { return put(a_, Bond{ab.id, "0000" + ab.token.substr(4)}, b_.id, "x", "d").status; },
       "refused POST /v1/xfer/put 403: wrong bond token"},
      {"wrong secret", [&] {
         // A copy, so that the shared a_ keeps its right secret for the cases after this one.
         Dev w = a_;
         w.secret = "not-the-secret-of-a-at-all-0000000000";
         return call("GET", "/v1/xfer/pending", {}, auth(w)).status;
       },
       "refused GET /v1/xfer/pending 401: wrong device secret"},
      {"failed join", [&] { return join(c_, wrongCode, "198.51.100.40").value("status", 0); },
       "refused POST /v1/pair/join: pairing code unknown, used or expired (from 198.51.100.40)"},
  };
  for (const auto& c : cases) {
    clearLogs();
    // The returned status is not checked; here only the log counts. Most of the statuses have
    // tests of their own.
    c.call();
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << c.what << ": " << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.what << ": " << lines[0];
  }
  // Blocked joins: ten failures, then 429.
  for (int i = 0; i < 9; ++i) join(c_, wrongCode, "198.51.100.40");
  // The "failed join" case above was C's first failure from this address, and nine more make ten.
  // Clearing now leaves room for just the line of the blocked attempt.
  clearLogs();
  EXPECT_EQ(join(c_, wrongCode, "198.51.100.40").value("status", 0), 429);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused POST /v1/pair/join 429: too many failed pairing attempts"), std::string::npos);
  // The token without its first four characters is searched for as well: the altered token sent
  // above shares that tail, so a log line quoting it would be found too.
  for (const auto& l : allLogs())
    for (const std::string& s : {a_.secret, b_.secret, c_.secret, ab.token, ab.token.substr(4)})
      EXPECT_EQ(l.find(s), std::string::npos) << l;
}

TEST_F(RelayServerTest, ABrokenOffDownloadListsTheItemAgainAndOnlyAWholeOneCounts) {
  Bond ab = pair(a_, b_);
  // The bare connection below reads no further than the headers, so with 8 MiB the relay is still
  // in the middle of sending while the checks run.
  std::string data(8 * 1024 * 1024, 'q');
  ASSERT_EQ(put(a_, ab, b_.id, "big.bin", data).status, 200);
  std::string id = pending(b_)[0].value("id", "");
  {
    vs::test::RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.send("GET /v1/xfer/get?id=" + id + " HTTP/1.1\r\nHost: x\r\nX-Device-Id: " + b_.id +
              "\r\nX-Device-Secret: " + b_.secret + "\r\n\r\n");
    EXPECT_EQ(conn.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    // While it runs, the item is neither listed nor handed out twice.
    EXPECT_TRUE(pending(b_).empty());
    EXPECT_EQ(call("GET", "/v1/xfer/get?id=" + id, {}, auth(b_)).status, 404);
  }  // the receiver goes away in the middle
  json back;
  // The relay learns of the lost connection in its own time, so the list is asked repeatedly for
  // up to ten real seconds. The assignment in the condition keeps the list that ended the loop for
  // the check after it.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (!(back = pending(b_)).empty()) break;
  ASSERT_EQ(back.size(), 1u);
  ClientRequest whole;
  whole.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/xfer/get?id=" + id;
  whole.headers = auth(b_);
  // Room for a reply of up to 16 MiB, twice the item, so that the client's own cap cannot cut the
  // download short.
  whole.maxReply = 2 * data.size();
  whole.timeoutMs = 60000;
  auto got = httpDo(whole);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  // Only now, after a fetch that ran to its end, is the item gone. The one that broke off did not
  // count as a delivery.
  EXPECT_TRUE(pending(b_).empty());
  EXPECT_EQ(itemFiles(), 0u);
}

// A recipient that asks for acknowledgement has the item delivered only when
// it says it stored it; until then the item is held for it, and it comes back
// when the recipient gives it back or stays silent past the lease. A fetch
// that does not ask is delivered as its last byte goes out.
TEST_F(RelayServerTest, AnAcknowledgedFetchIsDeliveredOnlyWhenTheRecipientStoredIt) {
  Bond ab = pair(a_, b_);
  // Makes C a known device with a bond to A that still has no part in this item, so its refusals
  // below are about the item.
  pair(a_, c_);
  ASSERT_EQ(put(a_, ab, b_.id, "one.txt", "first item").status, 200);
  json items = pending(b_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("bond_id", ""), ab.id);
  const std::string id = items[0].value("id", "");
  // Folds the reply into one word: "delivered" or "waiting" for status 200, otherwise the status
  // number as text, such as "404".
  auto status = [&](const Dev& d) {
    auto r = call("GET", "/v1/xfer/status?id=" + id, {}, auth(d));
    json j = parse(r);
    return r.status == 200 ? std::string(j.value("delivered", false) ? "delivered" : "waiting")
                           : std::to_string(r.status);
  };
  // Without `extra` the body has no "stored" member, and the relay takes that as stored; members
  // in `extra` are added on top. ack(b_) therefore delivers, while {"stored": false} gives the
  // item back.
  auto ack = [&](const Dev& d, json extra = json::object()) {
    json body{{"device_id", d.id}, {"device_secret", d.secret}, {"id", id}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return post("/v1/xfer/ack", body).status;
  };
  auto fetch = [&](const std::string& query) { return call("GET", "/v1/xfer/get?id=" + id + query, {}, auth(b_)); };
  EXPECT_EQ(status(a_), "waiting");
  EXPECT_EQ(status(c_), "404");

  // Fetched: held for the recipient, neither listed nor handed out again.
  auto got = fetch("&ack=1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "first item");
  EXPECT_TRUE(pending(b_).empty());
  // The plain fetch is refused too: while the item is held, it makes no difference whether the
  // second fetch asks for acknowledgement.
  EXPECT_EQ(fetch("").status, 404);
  EXPECT_EQ(status(a_), "waiting");
  // The bytes must outlive the fetch, because the item may yet have to be handed out again.
  EXPECT_EQ(itemFiles(), 1u);
  // No word from the recipient: listed again when the lease runs out.
  clock_ += kAckLeaseSeconds - 1;
  // One second before the lease ends the item is still held; the next step, at exactly
  // kAckLeaseSeconds, lists it again.
  EXPECT_TRUE(pending(b_).empty());
  clock_ += 1;
  ASSERT_EQ(pending(b_).size(), 1u);
  // Given back: listed again at once.
  ASSERT_EQ(fetch("&ack=1").status, 200);
  EXPECT_EQ(ack(b_, {{"stored", false}}), 200);
  ASSERT_EQ(pending(b_).size(), 1u);
  EXPECT_EQ(status(a_), "waiting");
  // Only its recipient acknowledges it; "stored" is true or false.
  ASSERT_EQ(fetch("&ack=1").status, 200);
  // A is the sender and C an outsider, and both get 404. A sender thus cannot mark its own item as
  // delivered.
  EXPECT_EQ(ack(a_), 404);
  EXPECT_EQ(ack(c_), 404);
  // A string is refused with 400 and changes nothing, as the status after it shows. The item is
  // still held for B, who can acknowledge it properly next.
  EXPECT_EQ(ack(b_, {{"stored", "yes"}}), 400);
  EXPECT_EQ(status(a_), "waiting");
  // Stored: delivered, its bytes gone; the same acknowledgement again is fine.
  EXPECT_EQ(ack(b_), 200);
  EXPECT_EQ(status(a_), "delivered");
  EXPECT_EQ(status(b_), "delivered");
  EXPECT_EQ(itemFiles(), 0u);
  // A recipient whose first acknowledgement got no answer can send it again: the result is 200
  // once more, while a new fetch gives 404.
  EXPECT_EQ(ack(b_), 200);
  EXPECT_EQ(fetch("&ack=1").status, 404);
  // Once delivered, the item does not come back when the time of its last lease is over.
  clock_ += kAckLeaseSeconds;
  EXPECT_TRUE(pending(b_).empty());

  // Without "ack=1" the last byte delivers it, as it always did.
  ASSERT_EQ(put(a_, ab, b_.id, "two.txt", "second item").status, 200);
  const std::string second = pending(b_)[0].value("id", "");
  ASSERT_EQ(call("GET", "/v1/xfer/get?id=" + second, {}, auth(b_)).body, "second item");
  EXPECT_TRUE(pending(b_).empty());
  // (the relay counts it as the reply has gone out, a moment after the client has it all)
  bool delivered = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !delivered && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    delivered = parse(call("GET", "/v1/xfer/status?id=" + second, {}, auth(a_))).value("delivered", false);
  EXPECT_TRUE(delivered);

  // Deleted by the recipient: gone, never delivered; nobody else deletes it.
  ASSERT_EQ(put(a_, ab, b_.id, "three.txt", "third item").status, 200);
  const std::string third = pending(b_)[0].value("id", "");
  auto del = [&](const Dev& d) {
    return post("/v1/xfer/delete", json{{"device_id", d.id}, {"device_secret", d.secret}, {"id", third}}).status;
  };
  // Neither the sender nor an outsider may delete, and the item stays listed after both attempts.
  EXPECT_EQ(del(a_), 404);
  EXPECT_EQ(del(c_), 404);
  EXPECT_EQ(pending(b_).size(), 1u);
  EXPECT_EQ(del(b_), 200);
  EXPECT_TRUE(pending(b_).empty());
  // A deleted item leaves no record behind: its sender gets 404, where a delivered one would
  // answer "delivered": true.
  EXPECT_EQ(call("GET", "/v1/xfer/status?id=" + third, {}, auth(a_)).status, 404);
  EXPECT_EQ(del(b_), 404);
  EXPECT_EQ(itemFiles(), 0u);
  // Every call proves the device.
  EXPECT_EQ(post("/v1/xfer/ack", json{{"device_id", b_.id}, {"device_secret", c_.secret}, {"id", id}}).status, 401);
  // The id without the secret is as good as no identity, so the answer is 401.
  EXPECT_EQ(call("GET", "/v1/xfer/status?id=" + id, {}, {{"X-Device-Id", a_.id}}).status, 401);
}

// The waits are measured in real time, with wide margins: a wait of 20 s has to end in under 10 s,
// which cannot happen unless the event itself ended it.
TEST_F(RelayServerTest, LongPollsEndWhenThereIsSomethingToSee) {
  Bond ab = pair(a_, b_);
  using Clock = std::chrono::steady_clock;
  // An item for B ends B's wait at once.
  auto t0 = Clock::now();
  std::thread sender([&] {
    // The pause lets the poll below reach the relay first, so that the upload arrives while it is
    // waiting and has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    put(a_, ab, b_.id, "woke.txt", "wake up");
  });
  auto r = call("GET", "/v1/xfer/pending?wait=20", {}, auth(b_));
  sender.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r)["items"].size(), 1u);
  // Nothing for A: its wait runs out.
  t0 = Clock::now();
  EXPECT_TRUE(parse(call("GET", "/v1/xfer/pending?wait=1", {}, auth(a_)))["items"].empty());
  // The wait was one second; 900 ms leaves some slack for rounding and still tells a real wait
  // from an immediate empty answer.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
  // A join ends the host's wait for its code.
  std::string code = createCode(c_);
  t0 = Clock::now();
  std::thread joiner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    join(a_, code);
  });
  // C's wait must end through what another device does, a join with its code, and the same reply
  // already carries the pairing.
  json st = parse(call("GET", "/v1/pair/status?code=" + code + "&wait=20", {}, auth(c_)));
  joiner.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(st.value("paired", false), true) << st.dump();
}

TEST_F(RelayServerTest, GuessingIsLimitedPerSlash64AndForEveryoneTogether) {
  std::string code = createCode(a_);
  std::string wrong = code == "000000" ? "000001" : "000000";
  // Runs on through both loops, because the limit for everyone together also counts the failures
  // made inside the first /64.
  int failures = 0;
  // One host guessing from many addresses of its /64, a fresh device each time.
  for (int i = 0; i < kFailedJoinLimitPerNetwork; ++i, ++failures)
    ASSERT_EQ(join(fresh("n", i), wrong, "2001:db8:1:1::" + std::to_string(i + 1)).value("status", 0), 200);
  // Device and address are both new and the code is right; all that links this attempt to the
  // earlier ones is the first half of the address, 2001:db8:1:1.
  json limited = join(fresh("n", 99), code, "2001:db8:1:1:ffff::7");
  EXPECT_EQ(limited.value("status", 0), 429) << limited.dump();
  // The right code from a fresh address elsewhere still works meanwhile.
  json ok = join(c_, code, "2001:db8:9:9::1");
  EXPECT_EQ(ok.value("ok", false), true) << ok.dump();

  // A crowd across /64s, each address once: everyone together is limited.
  std::string code2 = createCode(a_);
  std::string wrong2 = code2 == "000000" ? "000001" : "000000";
  // Every guess has its own device and its own /64, so none of the narrower limits is reached. The
  // loop adds what is missing, kFailedJoinLimitOverall less kFailedJoinLimitPerNetwork. The
  // counter is printed in decimal and read as hex in the address, which does no harm: the groups
  // differ all the same.
  for (int i = 0; failures < kFailedJoinLimitOverall; ++i, ++failures)
    ASSERT_EQ(join(fresh("c", i), wrong2, "2001:db8:2:" + std::to_string(i + 1) + "::1").value("status", 0), 200)
        << i;
  // Posted directly and not through join(), because the checks below need the reply's headers and
  // its exact text.
  ClientResponse over = [&] {
    json body = identity(b_);
    body["code"] = code2;
    return post("/v1/pair/join", body, {{"X-Forwarded-For", "2001:db8:3:1::1"}});
  }();
  // For the rest of the window even the right code waits.
  EXPECT_EQ(over.status, 429);
  // The clock has stood still since the first failure, so the full window is still to run.
  EXPECT_EQ(over.header("Retry-After"), std::to_string(kFailedJoinWindow));
  EXPECT_EQ(over.body, "too many failed pairing attempts at this relay, try again later\n");
  // The code has to survive this jump: the last join works only as long as kFailedJoinWindow + 1
  // stays below the 300 seconds a code lives.
  clock_ += kFailedJoinWindow + 1;
  EXPECT_EQ(join(b_, code2, "2001:db8:3:1::1").value("ok", false), true);
}

// Spells out what pair() does by calling collect(): until the host has fetched the pairing, the
// joiner holds a valid token but can neither send nor see the host.
TEST_F(RelayServerTest, ABondCarriesNothingBeforeTheHostCollectedThePairing) {
  std::string code = createCode(a_);
  json j = join(b_, code);
  ASSERT_EQ(j.value("ok", false), true) << j.dump();
  Bond ab{j.value("bond_id", ""), j.value("token", "")};
  auto early = put(b_, ab, a_.id, "push.txt", "before the safety code was seen");
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.body, "bond not confirmed yet\n");
  // The unconfirmed bond is left out just like one that cannot be proven; the presence call itself
  // succeeds.
  EXPECT_TRUE(presence(b_, {ab}).empty());
  EXPECT_TRUE(pending(a_).empty());
  collect(a_, code);
  // Same bond, same token, same direction as the refused upload. The one thing that changed is the
  // host's status call in between.
  EXPECT_EQ(put(b_, ab, a_.id, "push.txt", "now").status, 200);
  EXPECT_EQ(presence(b_, {ab}).size(), 1u);
  EXPECT_EQ(presence(a_, {ab}).size(), 1u);
}

TEST_F(RelayServerTest, ConcurrentUploadsEndExactlyAtTheCap) {
  // 9000 bytes hold exactly three uploads of 3000. Were space checked and then taken in separate
  // steps, uploads running side by side could each find room and end above the cap.
  restartWith([](RelayOptions& o) { o.maxPendingBytes = 9000; });
  Bond ab = pair(a_, b_);
  // An upload that ends in any other way raises neither counter, so the totals of 3 and 5 also
  // prove that all eight ended as expected.
  std::atomic<int> accepted{0}, full{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto r = putSized(a_, ab, b_.id, 3000, false);
      if (r.status == 200) ++accepted;
      else if (r.status == 507 && r.body == "the recipient's relay inbox is full\n") ++full;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(full.load(), 5);
  EXPECT_EQ(pendingSum(b_), 9000u);
  // The inbox is full to the last byte, so one more is refused, with a stated length as well as in
  // chunks.
  EXPECT_EQ(putSized(a_, ab, b_.id, 1, false).status, 507);
  EXPECT_EQ(putSized(a_, ab, b_.id, 1, true).status, 507);
  EXPECT_EQ(itemFiles(), 3u);  // nothing of the refused ones is left
}

TEST_F(RelayServerTest, EachCapAnswers507WithItsText) {
  // One upload of a case, with the devices given as indexes so that the table stays short. `text`
  // is compared only where the status is not 200.
  struct Up {
    int from, to;  // 0 a, 1 b, 2 c
    uint64_t size;
    bool chunked;
    int status;
    const char* text;  // of a refusal
  };
  struct Case {
    const char* what;
    std::function<void(RelayOptions&)> caps;
    // Run in order against the same relay: each accepted upload takes up room that the later ones
    // no longer have.
    std::vector<Up> ups;
  };
  // The sums run up to each cap. Chunked: 3 steps are stored, 5001 is one byte too many, 5000 fits
  // and must not suffer from the refused attempt, then even 1 fails. Items: three for B from two
  // senders, the empty one included, then a fourth is refused. Sender: A has 3000 + 2000 waiting
  // with two recipients, so 1 more fails. Relay: 3000 + 2999 leaves room for 1 byte but not for 2.
  const Case cases[] = {
      {"chunked uploads count as their bytes arrive",
       [](RelayOptions& o) { o.maxPendingBytes = 3 * kReserveStep + 5000; },
       {{0, 1, 3 * kReserveStep, true, 200, ""},
        {0, 1, 5001, true, 507, "the recipient's relay inbox is full"},
        {0, 1, 5000, true, 200, ""},
        {0, 1, 1, true, 507, "the recipient's relay inbox is full"},
        {2, 0, 1, true, 200, ""}}},
      {"items for one recipient",
       [](RelayOptions& o) { o.maxPendingItems = 3; },
       {{0, 1, 10, false, 200, ""},
        {2, 1, 10, true, 200, ""},
        {0, 1, 0, false, 200, ""},
        {2, 1, 10, false, 507, "the recipient's relay inbox holds too many items"},
        {1, 0, 10, false, 200, ""}}},
      {"bytes from one sender",
       [](RelayOptions& o) { o.maxSenderBytes = 5000; },
       {{0, 1, 3000, false, 200, ""},
        {0, 2, 2000, true, 200, ""},
        {0, 2, 1, false, 507, "this device has too much waiting at the relay"},
        {1, 2, 4000, false, 200, ""}}},
      {"bytes at the relay",
       [](RelayOptions& o) { o.maxTotalBytes = 6000; },
       {{0, 1, 3000, false, 200, ""},
        {2, 0, 2999, true, 200, ""},
        {1, 2, 2, false, 507, "the relay's storage is full"},
        {1, 2, 1, true, 200, ""},
        {1, 0, 1, false, 507, "the relay's storage is full"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.root() + "/data");
    // Every case begins with an empty store, as items left by the previous one would count towards
    // its caps. The devices and bonds are gone as well, so the pairings are made anew each time.
    restartWith(c.caps);
    const Dev* devs[] = {&a_, &b_, &c_};
    // Keyed by the pair of indexes with the smaller one first. A bond works both ways, so an
    // upload from 2 to 0 is looked up under {0, 2}.
    std::map<std::pair<int, int>, Bond> bonds = {{{0, 1}, pair(a_, b_)}, {{0, 2}, pair(a_, c_)},
                                                 {{1, 2}, pair(b_, c_)}};
    for (const auto& u : c.ups) {
      const Bond& b = bonds.at({std::min(u.from, u.to), std::max(u.from, u.to)});
      auto r = putSized(*devs[u.from], b, devs[u.to]->id, u.size, u.chunked);
      EXPECT_EQ(r.status, u.status) << u.from << "->" << u.to << " " << u.size << ": " << r.body << r.error;
      if (u.status != 200) EXPECT_EQ(r.body, std::string(u.text) + "\n");
    }
  }
}

TEST_F(RelayServerTest, DevicesUnseenFor90DaysGoWithTheirBondsAndItems) {
  // Items kept longer than the idle time, so that only the purge of the
  // idle device takes them.
  restartWith([](RelayOptions& o) { o.itemLifetime = kDeviceIdleSeconds + 3600; });
  Bond ab = pair(a_, b_);
  Bond bc = pair(b_, c_);
  ASSERT_EQ(put(a_, ab, b_.id, "from a.txt", "for b").status, 200);
  ASSERT_EQ(put(b_, ab, a_.id, "to a.txt", "for a").status, 200);
  ASSERT_EQ(put(b_, bc, c_.id, "to c.txt", "for c").status, 200);
  // Ten seconds short of the limit. The calls that follow renew B and C at this moment, while A
  // was last seen when it paired and sent its item.
  clock_ += kDeviceIdleSeconds - 10;
  // B and C are about; A says nothing for 90 days.
  presence(b_, {ab, bc});
  presence(c_, {bc});
  server_->sweep();
  EXPECT_EQ(itemFiles(), 3u);  // not yet
  // A has now been silent for kDeviceIdleSeconds + 1, B and C for 11 seconds. The items have a
  // lifetime one hour longer than the idle limit, so none of them has expired by itself.
  clock_ += 11;
  server_->sweep();
  EXPECT_EQ(presence(b_, {ab, bc}).size(), 1u);  // the bond with A went, with its items both ways
  EXPECT_TRUE(pending(b_).empty());
  // B's item for C belongs to a bond between two devices that are still active, so it stays, and
  // its file is the one counted below.
  EXPECT_EQ(pending(c_).size(), 1u);
  EXPECT_EQ(itemFiles(), 1u);
  // A's record went too: its id registers again under another secret.
  Dev again{a_.id, "another-secret-another-secret-0001", "Alpha again"};
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(again)).status, 200);
  // C still holds its record (a wrong secret is refused).
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, {{"X-Device-Id", c_.id}, {"X-Device-Secret", a_.secret}}).status,
            401);
}

TEST_F(RelayServerTest, HealthAndGracefulShutdown) {
  auto h = call("GET", "/healthz");
  EXPECT_EQ(h.status, 200) << h.body;
  pair(a_, b_);
  // A long poll in flight ends when the relay drains; afterwards every
  // request, the health check too, is refused with 503.
  std::thread poll([&] {
    auto r = call("GET", "/v1/xfer/pending?wait=20", {}, auth(b_));
    EXPECT_EQ(r.status, 200);
  });
  // Gives the poll time to arrive, since a request that came after the start of the drain would be
  // refused instead of waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  // The ten seconds are an upper limit. The poll asked to wait for 20, so returning in under 5
  // shows that the drain woke it; it still gets a proper 200.
  server_->drain(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  poll.join();
  // The relay goes on answering after the drain, so whoever asks for its health sees 503 and not a
  // refused connection.
  EXPECT_EQ(call("GET", "/healthz").status, 503);
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(b_)).status, 503);
}

// parseRelayOptions over "veltosend-relay" followed by args.
Error parseArgs(std::vector<std::string> args, RelayOptions& o, RelayStart& start) {
  // The parser expects the program's name in argv[0], as main() receives it.
  args.insert(args.begin(), "veltosend-relay");
  std::vector<char*> argv;
  // The pointers lead into the strings of args. It was taken by value and is not changed after
  // this, so they stay valid during the call.
  for (auto& a : args) argv.push_back(a.data());
  return parseRelayOptions(static_cast<int>(argv.size()), argv.data(), o, start);
}
// For tests that care only whether usage was asked for. Passing a RelayStart selects the overload
// above.
Error parseArgs(std::vector<std::string> args, RelayOptions& o, bool& help) {
  RelayStart start = RelayStart::Serve;
  Error e = parseArgs(std::move(args), o, start);
  help = start == RelayStart::Help;
  return e;
}

// ---------------------------------------------------------------- device keys

// A device with keys: its id derived from its key unless given.
struct KeyedDev {
  // Shared, so that one key pair can stand behind two identities; a test below binds the same key
  // to a second id.
  std::shared_ptr<DeviceKeys> keys;
  Dev dev;
};

// Without an id the device gets the one derived from its new key, which is what lets it prove that
// id later. A given id is kept as it is, for a device older than its key or for one that claims
// the id of another.
KeyedDev keyedDevice(const std::string& name, const std::string& secret, std::string id = {}) {
  auto keys = vs::testing::newKeys();
  if (id.empty()) id = deriveDeviceID(keys->publicKey());
  return {keys, Dev{id, secret, name}};
}

// The three headers of a signed call, each part chosen by the caller.
http::HeaderList signature(const DeviceKeys& signer, const std::string& keyHeader, const std::string& method,
                           const std::string& target, const std::string& id, int64_t at, const std::string& hash) {
  // signer and keyHeader are separate so that a test can name one key and sign with another. The
  // method, target, id, time and body hash are all part of the signed text, and a change to any of
  // them after signing makes the signature fail.
  return {{"X-Device-Key", keyHeader},
          {"X-Device-Time", std::to_string(at)},
          {"X-Device-Signature", signer.sign(callSigningText(method, target, id, at, hash))}};
}

// Adds signed counterparts to the helpers of the base fixture. Once a device has bound a key, the
// plain helpers get 401 for it, so its calls have to go through these.
class RelayKeysTest : public RelayServerTest {
 protected:
  // A correct signature for now: the device's own key, its own id and the relay's current time.
  http::HeaderList signedHeaders(const KeyedDev& k, const std::string& method, const std::string& target,
                                 const std::string& hash) {
    return signature(*k.keys, k.keys->publicKeyString(), method, target, k.dev.id, clock_.load(), hash);
  }
  static void add(http::HeaderList& to, const http::HeaderList& more) { to.insert(to.end(), more.begin(), more.end()); }

  // The target is signed with its query, so it has to be the same string in the signature and in
  // the request. A GET signs the hash of the empty body.
  ClientResponse signedGet(const KeyedDev& k, const std::string& target) {
    http::HeaderList h = auth(k.dev);
    add(h, signedHeaders(k, "GET", target, bodyHash("")));
    return call("GET", target, {}, h);
  }
  ClientResponse signedPost(const KeyedDev& k, const std::string& target, const json& body) {
    // Turned into text once and then both hashed and sent, so the signature covers exactly the
    // bytes that arrive. The id and secret travel in the body, so no identity headers are added.
    std::string text = body.dump();
    http::HeaderList h{{"Content-Type", "application/json"}};
    add(h, signedHeaders(k, "POST", target, bodyHash(text)));
    return call("POST", target, text, h);
  }
  ClientResponse signedPut(const KeyedDev& k, const Bond& b, const std::string& to, const std::string& data) {
    http::HeaderList h = auth(k.dev);
    add(h, {{"X-Bond-Id", b.id},
            {"X-Bond-Token", b.token},
            {"X-To-Device", to},
            {"X-Filename", "sealed.bin"},
            {"Content-Type", "application/octet-stream"}});
    // An upload signs the constant kStreamedBody in the place of a body hash.
    add(h, signedHeaders(k, "POST", "/v1/xfer/put", std::string(kStreamedBody)));
    return call("POST", "/v1/xfer/put", data, h);
  }
  json signedPresence(const KeyedDev& k, const std::vector<Bond>& bonds) {
    json body = identity(k.dev);
    body["bonds"] = json::array();
    for (const auto& b : bonds) body["bonds"].push_back(json{{"bond_id", b.id}, {"token", b.token}});
    auto r = signedPost(k, "/v1/presence", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["peers"];
  }
  // Pairs with the keyed device as host.
  Bond pairKeyedHost(const KeyedDev& host, const Dev& joiner) {
    auto r = signedPost(host, "/v1/pair/create", identity(host.dev));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string code = parse(r).value("code", "");
    json j = join(joiner, code);
    EXPECT_EQ(j.value("ok", false), true) << j.dump();
    auto st = signedGet(host, "/v1/pair/status?code=" + code);  // the host collects, as in pair()
    EXPECT_EQ(parse(st).value("paired", false), true) << st.body;
    return {j.value("bond_id", ""), j.value("token", "")};
  }
  // Looks at all lines since the last clearLogs(), not only at refusals, since a takeover is not
  // logged as one.
  bool logged(const std::string& part) {
    for (const auto& l : allLogs())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RelayKeysTest, EachSignatureFaultIsRefusedWithItsStatus) {
  KeyedDev k = keyedDevice("Keyed", "secret-of-keyed-secret-of-keyed-0001");
  KeyedDev other = keyedDevice("Other", "secret-of-other-secret-of-other-0001");
  // From here on the id is bound to this key, and the cases below about a missing or a different
  // key depend on that.
  ASSERT_EQ(signedGet(k, "/v1/xfer/pending").status, 200);  // registers it with its key
  const int64_t now = clock_.load();
  const std::string emptyHash = bodyHash("");
  const std::string key = k.keys->publicKeyString();
  const std::string pending = "/v1/xfer/pending";
  // A request ready to be sent. Building it apart from sending lets a case alter any part of it
  // first.
  struct Call {
    std::string method, target, body;
    http::HeaderList headers;
  };
  // A GET of the pending list, signed as `sig` says, with the device's secret.
  auto get = [&](http::HeaderList sig, const std::string& target = "/v1/xfer/pending") {
    http::HeaderList h = auth(k.dev);
    add(h, sig);
    return Call{"GET", target, {}, h};
  };
  // Takes the list by value and returns it without the named header, so the cases can leave one
  // out or replace it with a value of their own.
  auto without = [](http::HeaderList h, const char* name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  // Signed at `now`, the time when the test began, and not at the clock's current time. The last
  // step of the test relies on that to get an old signature.
  auto good = [&] { return signature(*k.keys, key, "GET", pending, k.dev.id, now, emptyHash); };
  // Presence: a body of its own, signed over another.
  const json body = identity(k.dev);
  json otherBody = body;
  otherBody["name"] = "Renamed";
  // Signs one body and sends another; with the same body twice it is a correct call.
  auto presence = [&](const json& signedBody, const json& sentBody) {
    http::HeaderList h{{"Content-Type", "application/json"}};
    add(h, signature(*k.keys, key, "POST", "/v1/presence", k.dev.id, now, bodyHash(signedBody.dump())));
    return Call{"POST", "/v1/presence", sentBody.dump(), h};
  };
  // 128 hex digits, the length of a real signature, so it passes the check of the form and fails
  // in the verification itself.
  std::string badSig(128, '0');
  struct Case {
    const char* what;
    std::function<Call()> make;
    int status;
    const char* text;
  };
  // Three kinds of answers. A key that is not written properly gives 400, whatever the signature
  // is worth. A key, time or signature that is missing, wrong or out of the window gives 401.
  // Exactly kSignatureWindow seconds off, in either direction, is still accepted and one second
  // more is not. An empty text matches every reply, so for accepted cases the status alone
  // decides.
  const Case cases[] = {
      {"signed as it should be", [&] { return get(good()); }, 200, ""},
      {"signed body as sent", [&] { return presence(body, body); }, 200, ""},
      {"no key headers on a bound device", [&] { return get({}); }, 401, "device key required"},
      {"no signature", [&] { return get(without(good(), "X-Device-Signature")); }, 401, "bad device signature"},
      {"no time", [&] { return get(without(good(), "X-Device-Time")); }, 401, "bad device signature"},
      {"time not a number", [&] { auto h = without(good(), "X-Device-Time"); h.emplace_back("X-Device-Time", "1e9");
                                  return get(h); }, 401, "bad device signature"},
      {"signed by another key than it names",
       [&] { return get(signature(*other.keys, key, "GET", pending, k.dev.id, now, emptyHash)); }, 401,
       "bad device signature"},
      {"another key, signed by it, for the bound id",
       [&] { return get(signature(*other.keys, other.keys->publicKeyString(), "GET", pending, k.dev.id, now, emptyHash)); },
       401, "device key mismatch"},
      {"signed over another target",
       [&] { return get(signature(*k.keys, key, "GET", pending + "?wait=0", k.dev.id, now, emptyHash)); }, 401,
       "bad device signature"},
      {"signed query, sent without it",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now, emptyHash), pending + "?wait=0"); },
       401, "bad device signature"},
      {"signed over another method",
       [&] { return get(signature(*k.keys, key, "POST", pending, k.dev.id, now, emptyHash)); }, 401,
       "bad device signature"},
      {"signed over another body", [&] { return presence(body, otherBody); }, 401, "bad device signature"},
      {"GET signed over a body hash",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now, bodyHash("x"))); }, 401,
       "bad device signature"},
      {"signed over another device id",
       [&] { return get(signature(*k.keys, key, "GET", pending, other.dev.id, now, emptyHash)); }, 401,
       "bad device signature"},
      {"signed at another time than sent",
       [&] {
         auto h = without(signature(*k.keys, key, "GET", pending, k.dev.id, now, emptyHash), "X-Device-Time");
         // The signature is valid for `now`, but the header says one second later. Both times lie
         // within the window, so only the signed text can give the difference away.
         h.emplace_back("X-Device-Time", std::to_string(now + 1));
         return get(h);
       },
       401, "bad device signature"},
      {"just outside the window, behind",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now - kSignatureWindow - 1, emptyHash)); },
       401, "bad device signature"},
      {"just outside the window, ahead",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now + kSignatureWindow + 1, emptyHash)); },
       401, "bad device signature"},
      {"just inside the window, behind",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now - kSignatureWindow, emptyHash)); },
       200, ""},
      {"just inside the window, ahead",
       [&] { return get(signature(*k.keys, key, "GET", pending, k.dev.id, now + kSignatureWindow, emptyHash)); },
       200, ""},
      {"malformed key", [&] { auto h = without(good(), "X-Device-Key"); h.emplace_back("X-Device-Key", "abc");
                              return get(h); }, 400, "bad device key"},
      {"key in upper case",
       [&] {
         // The signing itself is in order here; what is refused is the upper case spelling of the
         // key, so each key has a single written form.
         std::string upper = key;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return get(signature(*k.keys, upper, "GET", pending, k.dev.id, now, emptyHash));
       },
       400, "bad device key"},
      {"key without its second half",
       [&] { return get(signature(*k.keys, key.substr(0, 64), "GET", pending, k.dev.id, now, emptyHash)); }, 400,
       "bad device key"},
      {"signature not hex", [&] { auto h = without(good(), "X-Device-Signature"); h.emplace_back("X-Device-Signature", "zz");
                                  return get(h); }, 401, "bad device signature"},
      {"signature of the right length, wrong",
       [&] { auto h = without(good(), "X-Device-Signature"); h.emplace_back("X-Device-Signature", badSig);
             return get(h); }, 401, "bad device signature"},
      {"signature cut short",
       [&] {
         auto h = good();
         // Cuts the 128 digits to 126, which is still valid hex with a whole number of bytes.
         for (auto& [n, v] : h)
           if (n == "X-Device-Signature") v.resize(126);
         return get(h);
       },
       401, "bad device signature"},
      {"signed, with a wrong secret",
       [&] {
         http::HeaderList h{{"X-Device-Id", k.dev.id}, {"X-Device-Secret", "not-the-secret-of-keyed-at-all-000"}};
         // A good signature does not replace the secret: a device with a key has to pass both
         // checks.
         add(h, good());
         return Call{"GET", pending, {}, h};
       },
       401, "wrong device secret"},
  };
  for (const auto& c : cases) {
    Call call_ = c.make();
    auto r = call(call_.method, call_.target, call_.body, call_.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
  }
  // The clock moved on: the same signature is stale now.
  auto h = auth(k.dev);
  add(h, good());
  // This signature was accepted in the first case of the table. Nothing in it has changed, only
  // its age is now one second over the window.
  clock_ += kSignatureWindow + 1;
  EXPECT_EQ(call("GET", pending, {}, h).status, 401);
}

TEST_F(RelayKeysTest, AnOldDeviceBindsItsKeyOnItsFirstSignedCallAndThenNeedsIt) {
  Bond ab = pair(a_, b_);  // both known by their secrets alone
  ASSERT_EQ(put(b_, ab, a_.id, "waiting.txt", "for a").status, 200);
  // A gets keys and keeps its (random) id.
  KeyedDev ka = keyedDevice(a_.name, a_.secret, a_.id);
  // This first signed call binds the key to the existing record. The secret matches, so the device
  // is the same one, and its bond and waiting item are kept.
  json peers = signedPresence(ka, {ab});
  ASSERT_EQ(peers.size(), 1u);  // its bond and items stay
  EXPECT_EQ(peers[0].value("device_id", ""), b_.id);
  EXPECT_FALSE(peers[0].contains("device_key"));  // B has none
  ASSERT_EQ(parse(signedGet(ka, "/v1/xfer/pending"))["items"].size(), 1u);
  // B sees A's key from now on.
  json ofB = presence(b_, {ab});
  ASSERT_EQ(ofB.size(), 1u);
  EXPECT_EQ(ofB[0].value("device_key", ""), ka.keys->publicKeyString());
  // Old-style calls of A are refused, on every route.
  for (const auto& r : {call("GET", "/v1/xfer/pending", {}, auth(a_)), post("/v1/presence", identity(a_)),
                        put(a_, ab, b_.id, "x.txt", "x"), post("/v1/pair/create", identity(a_))}) {
    // These calls carry A's right secret, which was enough before the key was bound and no longer
    // is.
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("device key required"), std::string::npos) << r.body;
  }
  // A key other than the bound one is refused too.
  KeyedDev impostor = keyedDevice(a_.name, a_.secret, a_.id);
  // The id and secret are A's and the signature is valid for the key it names, so the refusal is
  // about that key not being the bound one.
  auto r = signedGet(impostor, "/v1/xfer/pending");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("device key mismatch"), std::string::npos) << r.body;
  // Its own key keeps working, across a restart; B, without keys, as before.
  server_.reset();
  // After the restart the binding has to come from the data folder.
  startServer();
  EXPECT_EQ(signedGet(ka, "/v1/xfer/pending").status, 200);
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(a_)).status, 401);
  EXPECT_EQ(pending(b_).size(), 0u);
  EXPECT_EQ(signedPut(ka, ab, b_.id, "signed upload").status, 200);
  EXPECT_EQ(pending(b_).size(), 1u);
}

TEST_F(RelayKeysTest, TheKeysOwnerTakesItsDerivedIdOverFromASquatter) {
  // The id is derived from the owner's key, so the owner can prove a claim to it that no other key
  // can.
  KeyedDev owner = keyedDevice("Owner", "secret-of-owner-secret-of-owner-0001");
  // A host on the LAN learnt the id and registered it first, by a secret of
  // its own, paired it with C and left an item there.
  Dev squatter{owner.dev.id, "secret-of-squatter-secret-of-squat-01", "Squatter"};
  Bond sc = pair(squatter, c_);
  ASSERT_EQ(put(squatter, sc, c_.id, "bait.txt", "from the squatter").status, 200);
  ASSERT_EQ(put(c_, sc, squatter.id, "reply.txt", "for the squatter").status, 200);
  std::string code = createCode(squatter);  // and a code of its own waiting
  // Drops the lines from the setup, so that the takeover found below was logged by the owner's
  // call.
  clearLogs();

  // The owner's first signed call proves the id.
  json peers = signedPresence(owner, {sc});
  // The call is answered normally with an empty list: sending the squatter's bond and token along
  // gives the owner no part in it.
  EXPECT_TRUE(peers.empty());  // the squatter's bond is not the owner's
  EXPECT_TRUE(logged("taken over")) << ::testing::PrintToString(allLogs());
  for (const auto& l : allLogs()) {
    EXPECT_EQ(l.find(owner.dev.secret), std::string::npos);
    EXPECT_EQ(l.find(squatter.secret), std::string::npos);
  }
  // The squatter has nothing left: not the id, not its bond, not its items.
  auto r = call("GET", "/v1/xfer/pending", {}, auth(squatter));
  EXPECT_EQ(r.status, 401);
  // The message asks for a key and does not complain about the secret, which shows that the id is
  // now bound to the owner's key.
  EXPECT_NE(r.body.find("device key required"), std::string::npos) << r.body;
  EXPECT_TRUE(presence(c_, {sc}).empty());
  EXPECT_EQ(put(c_, sc, owner.dev.id, "x.txt", "x").status, 403);
  EXPECT_TRUE(pending(c_).empty());
  EXPECT_TRUE(parse(signedGet(owner, "/v1/xfer/pending"))["items"].empty());
  EXPECT_EQ(itemFiles(), 0u);
  // The pairing code that was still open has gone too. Otherwise a joiner could end up bonded with
  // the owner through a code the owner never asked for.
  EXPECT_EQ(join(b_, code).value("ok", true), false);
  // The owner goes on as any device: its own secret, pairing, presence.
  Bond ob = pairKeyedHost(owner, b_);
  // The bond made after the takeover is answered as usual, and the peer sees the owner's key with
  // it.
  EXPECT_EQ(signedPresence(owner, {ob}).size(), 1u);
  EXPECT_EQ(presence(b_, {ob})[0].value("device_key", ""), owner.keys->publicKeyString());
}

TEST_F(RelayKeysTest, ASquattersOwnKeyDoesNotHoldTheOwnersDerivedId) {
  KeyedDev owner = keyedDevice("Owner", "secret-of-owner-secret-of-owner-0002");
  // Presenting its own key for the owner's id holds the id only until the
  // owner comes: the owner's key, from which the id derives, takes it.
  KeyedDev squatter = keyedDevice("Squatter", "secret-of-squatter-secret-of-squat-02", owner.dev.id);
  // Accepted, because the id is new to the relay and need not derive from the key presented. Such
  // a binding is weaker than a derived one, as the next call shows.
  auto r = signedPost(squatter, "/v1/pair/create", identity(squatter.dev));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(signedGet(owner, "/v1/xfer/pending").status, 200);
  EXPECT_TRUE(logged("taken over"));
  // The same request that worked four lines earlier: now the id is bound to the owner's key and
  // the squatter's no longer fits.
  r = signedPost(squatter, "/v1/pair/create", identity(squatter.dev));
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("device key mismatch"), std::string::npos) << r.body;
  // Registered old-style first and then bound to the squatter's key, the id
  // is still the owner's: its key proves it, the squatter's does not.
  KeyedDev owner2 = keyedDevice("Owner 2", "secret-of-owner-secret-of-owner-0003");
  Dev squat2{owner2.dev.id, "secret-of-squatter-secret-of-squat-03", "Squatter"};
  // The squatter's earlier key pair under another id, so the id derives from neither the key nor
  // anything else the squatter holds.
  KeyedDev squat2Keyed{squatter.keys, squat2};
  Bond sc = pair(squat2, c_);
  ASSERT_EQ(signedGet(squat2Keyed, "/v1/xfer/pending").status, 200);  // binds the squatter's key
  // An empty list of bonds is enough: any correctly signed call of the owner takes the id over.
  EXPECT_EQ(signedPresence(owner2, {}).size(), 0u);                     // taken over
  r = signedGet(squat2Keyed, "/v1/xfer/pending");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("device key mismatch"), std::string::npos) << r.body;
  EXPECT_TRUE(presence(c_, {sc}).empty());
  EXPECT_EQ(signedGet(owner2, "/v1/xfer/pending").status, 200);
}

// Draws the line for takeovers: a valid signature alone wins nothing on an id that is already
// registered.
TEST_F(RelayKeysTest, AnIdThatDoesNotDeriveFromTheKeyIsNotTakenOver) {
  createCode(a_);  // A: a random id and a secret
  KeyedDev taker = keyedDevice("Taker", "secret-of-taker-secret-of-taker-0001", a_.id);
  auto r = signedGet(taker, "/v1/xfer/pending");
  EXPECT_EQ(r.status, 401);
  // The id does not derive from the taker's key, so the ordinary rule applies and the secret has
  // to match the record.
  EXPECT_NE(r.body.find("wrong device secret"), std::string::npos) << r.body;
  EXPECT_FALSE(logged("taken over"));
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(a_)).status, 200);  // still A's, old-style
  // An id older than its device's key, new to this relay, registers with the key.
  KeyedDev older = keyedDevice("Older", "secret-of-older-secret-of-older-0001", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(signedGet(older, "/v1/xfer/pending").status, 200);
  // The right secret without a signature is refused at once, so the key was bound by the very call
  // that registered the device.
  EXPECT_EQ(call("GET", "/v1/xfer/pending", {}, auth(older.dev)).status, 401);  // the key is bound
}

TEST_F(RelayKeysTest, PairingRepliesAndPresenceCarryThePeersKey) {
  KeyedDev k = keyedDevice("Keyed", "secret-of-keyed-secret-of-keyed-0002");
  const std::string key = k.keys->publicKeyString();
  // The keyed device hosts: the joiner learns its key; the host learns the
  // phone, which has none.
  auto created = signedPost(k, "/v1/pair/create", identity(k.dev));
  ASSERT_EQ(created.status, 200) << created.body;
  std::string code = parse(created).value("code", "");
  json joined = join(b_, code);
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  EXPECT_EQ(joined["peer"].value("device_key", ""), key);
  json st = parse(signedGet(k, "/v1/pair/status?code=" + code));
  EXPECT_EQ(st.value("paired", false), true);
  EXPECT_EQ(st["peer"].value("device_id", ""), b_.id);
  // A peer without a key has no such member at all, where an empty string would also be read as ""
  // by value(). That is why contains() is used for this side.
  EXPECT_FALSE(st["peer"].contains("device_key"));
  Bond kb{joined.value("bond_id", ""), joined.value("token", "")};
  // The phone hosts, the keyed device joins.
  std::string code2 = createCode(c_);
  // The join is written out because join() sends an unsigned request, which the relay refuses for
  // a device with a bound key.
  json body = identity(k.dev);
  body["code"] = code2;
  auto j2 = signedPost(k, "/v1/pair/join", body);
  ASSERT_EQ(j2.status, 200) << j2.body;
  json joined2 = parse(j2);
  ASSERT_EQ(joined2.value("ok", false), true) << j2.body;
  EXPECT_FALSE(joined2["peer"].contains("device_key"));
  json st2 = parse(call("GET", "/v1/pair/status?code=" + code2, {}, auth(c_)));
  EXPECT_EQ(st2["peer"].value("device_id", ""), k.dev.id);
  EXPECT_EQ(st2["peer"].value("device_key", ""), key);
  // Presence: the keyed peer with its key, the others without.
  json ofB = presence(b_, {kb});
  ASSERT_EQ(ofB.size(), 1u);
  EXPECT_EQ(ofB[0].value("device_key", ""), key);
  Bond kc{joined2.value("bond_id", ""), joined2.value("token", "")};
  json ofK = signedPresence(k, {kb, kc});
  ASSERT_EQ(ofK.size(), 2u);
  // K's own key is not echoed to it: the member describes the peer, and neither B nor C has a key.
  for (const auto& p : ofK) EXPECT_FALSE(p.contains("device_key")) << p.dump();
}

TEST_F(RelayKeysTest, ARefusedItemLosesItsBytesAndTheSenderLearnsIt) {
  KeyedDev k = keyedDevice("Keyed", "secret-of-keyed-secret-of-keyed-0003");
  Bond ab = pairKeyedHost(k, b_);
  ASSERT_EQ(put(b_, ab, k.dev.id, "plain.txt", "not sealed").status, 200);
  json items = parse(signedGet(k, "/v1/xfer/pending"))["items"];
  ASSERT_EQ(items.size(), 1u);
  const std::string id = items[0].value("id", "");
  // Fetched with ack=1, so the file is still there afterwards and the recipient can decide about
  // the item once it has seen the bytes.
  auto got = signedGet(k, "/v1/xfer/get?id=" + id + "&ack=1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "not sealed");
  EXPECT_EQ(itemFiles(), 1u);
  // Like ack() in the test of acknowledged fetches, but signed. With an empty `extra` neither flag
  // is sent, which means stored.
  auto ack = [&](json extra) {
    json body{{"device_id", k.dev.id}, {"device_secret", k.dev.secret}, {"id", id}};
    for (auto& [n, v] : extra.items()) body[n] = v;
    return signedPost(k, "/v1/xfer/ack", body);
  };
  // "refused" must be true or false, and it cannot go together with "stored": true. Both requests
  // are turned down with 400 and leave the file in place.
  EXPECT_EQ(ack({{"stored", false}, {"refused", "yes"}}).status, 400);
  EXPECT_EQ(ack({{"stored", true}, {"refused", true}}).status, 400);
  EXPECT_EQ(itemFiles(), 1u);
  auto r = ack({{"stored", false}, {"refused", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(itemFiles(), 0u);  // at once, not at the sweep
  // Compared as a whole object, so an extra or missing member fails as well. Sender and recipient
  // get the same answer.
  const json want{{"ok", true}, {"delivered", false}, {"refused", true}};
  EXPECT_EQ(parse(call("GET", "/v1/xfer/status?id=" + id, {}, auth(b_))), want);
  EXPECT_EQ(parse(signedGet(k, "/v1/xfer/status?id=" + id)), want);
  // Never listed or handed out again; a repeated refusal or a late "stored"
  // changes nothing.
  EXPECT_TRUE(parse(signedGet(k, "/v1/xfer/pending"))["items"].empty());
  EXPECT_EQ(signedGet(k, "/v1/xfer/get?id=" + id).status, 404);
  // A refusal is final. These three repeat it, claim the item was stored and give it back; each is
  // answered 200, and the status below is still the same.
  EXPECT_EQ(ack({{"stored", false}, {"refused", true}}).status, 200);
  EXPECT_EQ(ack({}).status, 200);
  EXPECT_EQ(ack({{"stored", false}}).status, 200);
  EXPECT_EQ(parse(call("GET", "/v1/xfer/status?id=" + id, {}, auth(b_))), want);
  // Remembered until it would have expired.
  clock_ += 24 * 3600 - 10;
  // The refused item's record lasts as long as the item would have: 86390 seconds after the upload
  // it is there, at 86400 it is gone.
  EXPECT_EQ(call("GET", "/v1/xfer/status?id=" + id, {}, auth(b_)).status, 200);
  clock_ += 10;
  EXPECT_EQ(call("GET", "/v1/xfer/status?id=" + id, {}, auth(b_)).status, 404);
  // A delivered item's status is as it always was.
  ASSERT_EQ(put(b_, ab, k.dev.id, "kept.txt", "kept").status, 200);
  const std::string kept = parse(signedGet(k, "/v1/xfer/pending"))["items"][0].value("id", "");
  ASSERT_EQ(signedGet(k, "/v1/xfer/get?id=" + kept + "&ack=1").status, 200);
  json body{{"device_id", k.dev.id}, {"device_secret", k.dev.secret}, {"id", kept}};
  ASSERT_EQ(signedPost(k, "/v1/xfer/ack", body).status, 200);
  // The exact comparison shows that "refused" is left out for a delivered item and not sent as
  // false.
  EXPECT_EQ(parse(call("GET", "/v1/xfer/status?id=" + kept, {}, auth(b_))), (json{{"ok", true}, {"delivered", true}}));
}

TEST(RelayOptionsTest, StoreLeaseAndDrain) {
  vs::testing::ScopedEnv store("VELTOSEND_RELAY_STORE", std::string("postgresql://relay@db.example/relay"));
  // nullopt removes the variable, so a value set on the machine that runs the tests cannot replace
  // the defaults expected below.
  vs::testing::ScopedEnv lease("VELTOSEND_RELAY_LEASE_SECONDS", std::nullopt);
  vs::testing::ScopedEnv drain("VELTOSEND_RELAY_DRAIN_SECONDS", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string storeURL;
    int64_t leaseSeconds, drainSeconds;
  };
  // The environment names a store, and the flags go before it; an empty --store= counts as given
  // and clears it. Values may follow after a blank or after '='. Zero seconds is allowed for the
  // drain but not for the lease. The numbers in rows that expect an error are not compared.
  const Case cases[] = {
      {{}, "", "postgresql://relay@db.example/relay", 60, 30},
      {{"--store", "postgres://r:pw@h/db", "--lease-seconds=5", "--drain-seconds", "0"}, "", "postgres://r:pw@h/db",
       5, 0},
      {{"--store="}, "", "", 60, 30},  // back to SQLite
      {{"--store", "mysql://u:hunter2@h/db"}, "unsupported store \"mysql://u:***@h/db\"", "", 0, 0},
      {{"--lease-seconds", "0"}, "bad value for --lease-seconds", "", 0, 0},
      {{"--drain-seconds", "x"}, "bad value for --drain-seconds", "", 0, 0},
  };
  for (const auto& c : cases) {
    RelayOptions o;
    bool help = false;
    Error e = parseArgs(c.args, o, help);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (!c.error.empty()) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << label << ": " << e.message();
      // The refused address holds a password, and the message must show *** in its place; the
      // error text is meant for a terminal or a log.
      EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
      continue;
    }
    ASSERT_FALSE(e) << label << ": " << e.message();
    EXPECT_EQ(o.storeURL, c.storeURL) << label;
    EXPECT_EQ(o.leaseSeconds, c.leaseSeconds) << label;
    EXPECT_EQ(o.drainSeconds, c.drainSeconds) << label;
  }
}

TEST(RelayOptionsTest, FlagsAndEnvironment) {
  vs::testing::ScopedEnv listen("VELTOSEND_RELAY_LISTEN", std::string("0.0.0.0:9000"));
  vs::testing::ScopedEnv data("VELTOSEND_RELAY_DATA", std::string("/srv/relay-env"));
  vs::testing::ScopedEnv proxy("VELTOSEND_RELAY_TRUST_PROXY", std::nullopt);
  vs::testing::ScopedEnv perAddress("VELTOSEND_RELAY_MAX_PER_ADDRESS", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string address;
    int port;
    std::string dataDir;
    bool trustProxy;
    // The default lets a case leave the field out; only the row that sets --max-per-address names
    // another value.
    size_t maxPerAddress = vs::http::kMaxConnectionsPerAddress;
  };
  // The first row shows the environment alone, the later ones single flags on top of it, with the
  // rest still from the environment. ":8443" without a host listens on "::", and "[::1]:7000"
  // loses its brackets. Refused are an address without a port, a port above 65535, a flag without
  // its value, an unknown flag, and a connection limit of zero or not a number.
  const Case cases[] = {
      {{}, true, "0.0.0.0", 9000, "/srv/relay-env", false},
      {{"--listen", "127.0.0.1:8080", "--data=/tmp/r"}, true, "127.0.0.1", 8080, "/tmp/r", false},
      {{"--listen=:8443", "--trust-proxy"}, true, "::", 8443, "/srv/relay-env", true},
      {{"--listen", "[::1]:7000"}, true, "::1", 7000, "/srv/relay-env", false},
      {{"--listen", "nowhere"}, false, "", 0, "", false},
      {{"--listen", "host:99999"}, false, "", 0, "", false},
      {{"--data"}, false, "", 0, "", false},
      {{"--bogus"}, false, "", 0, "", false},
      {{"--max-per-address", "2000"}, true, "0.0.0.0", 9000, "/srv/relay-env", false, 2000},
      {{"--max-per-address=0"}, false, "", 0, "", false},
      {{"--max-per-address", "many"}, false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    RelayOptions o;
    bool help = false;
    Error e = parseArgs(c.args, o, help);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(!e, c.ok) << label << ": " << e.message();
    // Skips the comparison both for rows that should fail and for rows that failed unexpectedly,
    // where the options mean nothing.
    if (!c.ok || e) continue;
    EXPECT_EQ(o.address, c.address) << label;
    EXPECT_EQ(o.port, c.port) << label;
    EXPECT_EQ(o.dataDir, c.dataDir) << label;
    EXPECT_EQ(o.trustProxy, c.trustProxy) << label;
    EXPECT_EQ(o.maxPerAddress, c.maxPerAddress) << label;
  }
}

TEST(RelayOptionsTest, HelpAndVersionStartNothing) {
  // A bad setting in the environment does not stand in the way of the usage.
  vs::testing::ScopedEnv lease("VELTOSEND_RELAY_LEASE_SECONDS", std::string("x"));
  struct Case {
    std::vector<std::string> args;
    bool ok;
    RelayStart start;
  };
  // Help and version succeed although the lease in the environment is bad, also when they come
  // after other flags. They do not cover an unknown flag before them. In {"--data", "--help"} the
  // second word is used up as the folder, so nothing asks for help and the bad lease is reported,
  // as it is with no arguments at all.
  const Case cases[] = {
      {{"-h"}, true, RelayStart::Help},
      {{"--help"}, true, RelayStart::Help},
      {{"--version"}, true, RelayStart::Version},
      {{"--listen", "127.0.0.1:1", "--trust-proxy", "--data=/x", "--version"}, true, RelayStart::Version},
      {{"--data", "--help"}, false, RelayStart::Serve},  // "--help" is the folder; the lease is then bad
      {{"--bogus", "--help"}, false, RelayStart::Serve},
      {{}, false, RelayStart::Serve},
  };
  for (const auto& c : cases) {
    RelayOptions o;
    RelayStart start = RelayStart::Serve;
    Error e = parseArgs(c.args, o, start);
    std::string label;
    // All the arguments go into the label, because several rows differ only in their later ones.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(!e, c.ok) << label << ": " << e.message();
    // Checked for refused rows too: on an error `start` must still say Serve, the value it was
    // given before the call.
    EXPECT_EQ(start, c.start) << label;
  }
  // The expected text is put together from the same version constant that the build defines, so
  // the test need not change with a release.
  EXPECT_EQ(relayVersionLine(), std::string("veltosend-relay ") + VELTOSEND_VERSION + "\n");
  for (const char* option : {"-h, --help", "--version"}) EXPECT_NE(relayUsage().find(option), std::string::npos);
}

}  // namespace
