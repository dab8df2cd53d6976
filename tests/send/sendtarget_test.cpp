// The send target, dispatch and "/api/pc2phone" (its handler is the peer API's). Probes are faked; pushes go
// to an in-process peer on 127.0.0.1.
#include "send/sendtarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/config.h"
#include "core/events.h"
#include "core/notice.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "send/peer_server.h"
#include "send/push.h"
#include "store/naming.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/fake_ifaces.h"
#include "webui/peer_api.h"
#include "webui/presenter.h"

using namespace vs;
using vs::test::PeerServer;
using vs::test::PieceStream;
using vs::testing::readFile;
using vs::testing::ScopedEnv;
using vs::testing::TempHome;
using vs::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSelf = "192.168.50.10";
constexpr const char* kDesk = "192.168.50.20";   // runs our server
constexpr const char* kPhone = "192.168.50.30";  // answers no status

// Expected after every input that normalises to broadcast, whatever name or kind came with it.
const char* const kBroadcastHint = "已切换为广播：任意手机打开「接收」都能取";

using vs::testing::fakeIfaces;

// 2024-05-06 07:08:09 UTC.
std::chrono::system_clock::time_point fixedTime() {
  // With TZ set to UTC this yields the 20240506_070809 and 070809 parts of the expected file
  // names. The time stands still, so two items with the same base name collide on purpose and must
  // be told apart by a suffix.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
}

using Toast = std::pair<std::string, std::string>;

// Runs a real SendService against faked surroundings: probes are answered in memory, pushes land
// on peer_, and shared files go to a folder under a temporary home. Config, hint, naming clock and
// interface provider are process-wide, so SetUp and TearDown both reset state that would otherwise
// leak between tests.
class SendTest : public ::testing::Test {
 protected:
  // The tz_ member has already changed TZ by now, but the C library may keep the old zone until
  // tzset is called.
  void SetUp() override {
    ::tzset();
    resetConfigForTesting();
    setIfaceProvider(fakeIfaces);
    ASSERT_TRUE(peer_.ok());
    // Built here rather than as a plain member because toPeer() needs the port of a server that is
    // known to be up. The relay hook is left empty; the relay test installs its own.
    send_ = std::make_unique<SendService>(peers_, shareArea_, RelayDispatch{}, fixedTime, toPeer());
    // The presenter turns what this service did into hints and toasts. A test that replaces send_
    // has to connect the new one again, or its hint and toast checks would see nothing.
    presenter_.connect(*send_);
    // Naming has a clock of its own, apart from the one handed to the service; both must stand at
    // the same second for the expected names to hold.
    setNamingClock(fixedTime);
    setupDirs();
    share_ = shareDir();
    setUIHint("");
  }
  void TearDown() override {
    // Toasts run in tasks of their own, so they are waited out before the shared state they might
    // still use is reset.
    waitToastsIdleForTesting(std::chrono::seconds(10));
    setIfaceProvider({});
    setNamingClock({});
    resetConfigForTesting();
  }
  // The toasts shown since the last call, sorted (each runs in a task of its own).
  std::vector<Toast> toasts() {
    // Without this wait a late toast would be missed here and turn up in the next call.
    EXPECT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
    std::vector<Toast> shown = desktop_->takeToasts();
    // Pairs sort by title and then text, byte by byte, so expected lists must be written in that
    // order: "发给 Pixel" (E5...) comes before "维托速递" (E7...).
    std::sort(shown.begin(), shown.end());
    return shown;
  }
  // Returns the probed addresses in call order and empties the list, so a second call reports just
  // what was asked since. The lock is shared with the probe callback, which can run on another
  // thread when a test sends through std::async.
  std::vector<std::string> probed() {
    std::lock_guard lk(mu_);
    return std::exchange(probed_, {});
  }
  // With an error_code the iterator starts at its end when the folder can't be opened, so a
  // missing share folder reads as an empty set and does not throw.
  std::set<std::string> shareFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(share_, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Calls the handler directly, without a socket, and returns its JSON reply. Passing chunked as
  // true makes the body one of unknown length.
  json pc2phone(const std::string& target, http::HeaderList headers, const std::string& body, bool chunked = false) {
    TestRequest req("POST", target, std::move(headers), "127.0.0.1:5000", {body, chunked});
    vs::testing::TestResponse res;
    handlePc2Phone(*send_, req, res);
    res.flush();
    const std::string raw = res.body();
    // Whatever the response holds before the first brace is skipped. A reply with no brace makes
    // substr throw, which fails the test.
    return json::parse(raw.substr(raw.find('{')));
  }

  // Probes never leave the process: kDesk answers as a desktop, nothing else does.
  PeerRegistryOptions fakeProbes() {
    PeerRegistryOptions o;
    o.probe = [this](const std::string& ip) {
      std::lock_guard lk(mu_);
      probed_.push_back(ip);
      // The single address that answers. The empty result below stands for no answer, which leaves
      // a peer unpushable and its kind to default to "phone".
      if (ip == kDesk) return ProbeResult{"Desk", "desktop", "Linux", true};
      return ProbeResult{};
    };
    return o;
  }

  // Declared first, so TZ changes before the other members are built and is restored after they
  // are gone.
  ScopedEnv tz_{"TZ", "UTC"};
  TempHome home_;
  // Every push goes to the local peer server (errors still name the target).
  PushEndpoint toPeer() { return {"127.0.0.1", peer_.port()}; }

  PeerServer peer_;
  FolderListings listings_;
  ShareArea shareArea_{listings_};
  // Guards probed_. Both are declared before peers_, because the probe callback held by the
  // registry uses them through this.
  std::mutex mu_;
  vs::testing::AttachedDesktop desktop_;
  std::vector<std::string> probed_;
  PeerRegistry peers_{fakeProbes()};
  // The hint and toasts say what the sends did, as the program words them.
  Presenter presenter_;
  // A pointer, so tests can swap in a service with another endpoint or a relay hook. It comes
  // after the registry, share area and presenter and is therefore destroyed before them.
  std::unique_ptr<SendService> send_;
  std::string share_;
};

TEST_F(SendTest, TargetNormalisation) {
  // The default name follows the kind as given, not as probed: "phone" with no name becomes "手机",
  // while kPhone with neither name nor kind keeps its address as name although its kind ends up
  // "phone".
  struct Case {
    std::string ip, name, kind;
    SendTarget want;
    std::string hint;
  } cases[] = {
      {"", "x", "phone", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {" broadcast ", "", "", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {"self", "Me", "desktop", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {"127.0.0.1", "", "desktop", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {"localhost", "", "", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {kSelf, "", "desktop", {"", kBroadcastName, "broadcast"}, kBroadcastHint},
      {" 192.168.50.40 ", " Pixel ", " phone ", {"192.168.50.40", "Pixel", "phone"}, "已选定：Pixel · 接下来发送只给它"},
      {"192.168.50.40", "", "phone", {"192.168.50.40", "手机", "phone"}, "已选定：手机 · 接下来发送只给它"},
      {"192.168.50.40", "", "desktop", {"192.168.50.40", "电脑", "desktop"}, "已选定：电脑 · 接下来发送只给它"},
      {"192.168.50.40", "", "tablet", {"192.168.50.40", "192.168.50.40", "tablet"}, "已选定：192.168.50.40 · 接下来发送只给它"},
      // The name is cleaned as every device name is; one that cleans to nothing is none.
      {"192.168.50.40", "Pix\u202Eel\n<b>", "phone", {"192.168.50.40", "Pixel <b>", "phone"}, "已选定：Pixel <b> · 接下来发送只给它"},
      {"192.168.50.40", "\u2066\u200B", "phone", {"192.168.50.40", "手机", "phone"}, "已选定：手机 · 接下来发送只给它"},
      // An empty kind is asked of the address: its reported kind, else "phone".
      {kDesk, "B", "", {kDesk, "B", "desktop"}, "已选定：B · 接下来发送只给它"},
      {kPhone, "", "", {kPhone, kPhone, "phone"}, "已选定：192.168.50.30 · 接下来发送只给它"},
      // A relay target is never probed and keeps its empty kind.
      {"wan:dev-1", "", "", {"wan:dev-1", "wan:dev-1", ""}, "已选定：wan:dev-1 · 接下来发送只给它"},
  };
  for (const auto& c : cases) {
    send_->setTarget(c.ip, c.name, c.kind);
    EXPECT_EQ(send_->target(), c.want) << "[" << c.ip << "]";
    EXPECT_EQ(getUIHint(), c.hint) << "[" << c.ip << "]";
  }
  // Two rows cause a probe, those with an empty kind and a plain LAN address. Broadcast, localhost
  // and relay rows with an empty kind must settle without one.
  EXPECT_EQ(probed(), (std::vector<std::string>{kDesk, kPhone}));
}

TEST_F(SendTest, SerialisedTargetHasSortedKeys) {
  // Compared as text, so key order and escaping count. It also pins the state of a fresh service:
  // broadcast, with an empty address.
  EXPECT_EQ(send_->targetJSON(), R"({"ip":"","kind":"broadcast","name":"共享区（广播）"})");
  send_->setTarget("192.168.50.40", "A \"B\"", "phone");
  EXPECT_EQ(send_->targetJSON(), R"({"ip":"192.168.50.40","kind":"phone","name":"A \"B\""})");
  EXPECT_EQ(send_->targetState(), (json{{"ip", "192.168.50.40"}, {"kind", "phone"}, {"name", "A \"B\""}}));
}

TEST_F(SendTest, PeerPushable) {
  // An empty address and a relay id are refused before any probe, as the empty list below
  // confirms.
  EXPECT_FALSE(peerPushable(peers_, ""));
  EXPECT_FALSE(peerPushable(peers_, "wan:dev-1"));
  EXPECT_TRUE(probed().empty());
  // Known desktops and known pushable peers need no probe.
  peers_.remember("192.168.50.41", "D", "desktop", "", false);
  peers_.remember("192.168.50.42", "P", "phone", "android", true);
  // Remembered as a phone that can't be pushed to. That is not taken as final: the address is
  // asked again below.
  peers_.remember("192.168.50.43", "Q", "phone", "android", false);
  EXPECT_TRUE(peerPushable(peers_, "192.168.50.41"));
  EXPECT_TRUE(peerPushable(peers_, "192.168.50.42"));
  EXPECT_TRUE(probed().empty());
  // Others are asked; an answer is merged as pushable.
  EXPECT_FALSE(peerPushable(peers_, "192.168.50.43"));
  EXPECT_FALSE(peerPushable(peers_, kPhone));
  EXPECT_TRUE(peerPushable(peers_, kDesk));
  EXPECT_EQ(probed(), (std::vector<std::string>{"192.168.50.43", kPhone, kDesk}));
  // kDesk was not in the registry before. The probe's answer alone must have added it, with its
  // name and kind.
  LanPeer p;
  ASSERT_TRUE(peers_.lookup(kDesk, p));
  EXPECT_TRUE(p.pushable);
  EXPECT_EQ(p.kind, "desktop");
  EXPECT_EQ(p.name, "Desk");
}

TEST_F(SendTest, TextToTheShareArea) {
  toasts();
  std::string stored;
  ASSERT_FALSE(send_->shareText("  你好，世界  ", &stored));
  EXPECT_EQ(stored, "文字_20240506_070809.txt");
  // The file keeps the text exactly, outer spaces included; only the hint shows it trimmed.
  EXPECT_EQ(readFile(share_ + "/" + stored), "  你好，世界  ");
  EXPECT_EQ(getUIHint(), "已广播：「你好，世界」。手机打开「接收」即可看到");
  EXPECT_EQ(toasts(), (std::vector<Toast>{{"维托速递", "文字已发给手机"}}));
  // A new file should get mode 0666 less the umask, for example 0644 under 022; one left at 0600
  // would fail there. The umask can only be read by setting it, so the lambda sets 0 and puts the
  // old value straight back.
  EXPECT_EQ(fs::status(share_ + "/" + stored).permissions() & fs::perms::all,
            fs::perms(0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }()));

  // The same second again: a free name beside it.
  ASSERT_FALSE(send_->shareText("again", &stored));
  EXPECT_NE(stored, "文字_20240506_070809.txt");
  EXPECT_EQ(stored.rfind("文字_20240506_070809", 0), 0u);
  EXPECT_EQ(shareFiles().size(), 2u);
}

TEST_F(SendTest, ItemToTheShareAreaAndItsFailures) {
  std::string stored;
  ASSERT_FALSE(send_->dispatchBytes("图.png", "PNGDATA", &stored));
  EXPECT_EQ(stored, "图.png");
  EXPECT_EQ(getUIHint(), "已广播到共享区：「图.png」。手机打开「接收」即可看到");
  EXPECT_EQ(toasts(), (std::vector<Toast>{{"维托速递", "已发给手机: 图.png"}}));
  // A broken stream leaves no partial file and announces nothing.
  PieceStream broken(std::string(1 << 20, 'z'), 1000, 500000);
  // The source breaks after 500000 of the declared 1048576 bytes, so data was already flowing when
  // the error came.
  Error err = send_->dispatchStream("big.bin", broken, 1 << 20, &stored);
  EXPECT_EQ(err.message(), "unexpected EOF");
  // Comparing the whole listing also catches a leftover under a temporary name.
  EXPECT_EQ(shareFiles(), (std::set<std::string>{"图.png"}));
  EXPECT_TRUE(toasts().empty());
  // A share folder that can't be created: the create error, nothing else.
  fs::remove_all(share_);
  // A plain file now sits at the folder's path, so creating the folder must fail.
  vs::testing::writeFile(share_, "in the way");
  StringByteStream in("x");
  // Calls the storing step itself, without the service around it, to see its error and errno
  // directly.
  err = putShareStreamLocal(shareArea_, "a.txt", in, &stored);
  EXPECT_EQ(err.message().rfind("mkdir " + share_, 0), 0u) << err.message();
  EXPECT_EQ(err.sysErrno(), ENOTDIR);
}

TEST_F(SendTest, TextsSharedInTheSameSecondNeverOverwriteEachOther) {
  // The clock stands still, so every text asks for the same name at once.
  constexpr int kTexts = 24;
  // Sized in advance: each thread writes only its own element and the vector never reallocates.
  std::vector<std::string> stored(kTexts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTexts; ++i)
    threads.emplace_back([&, i] { EXPECT_FALSE(send_->shareText("text number " + std::to_string(i), &stored[i])); });
  for (auto& t : threads) t.join();
  std::set<std::string> names(stored.begin(), stored.end());
  // Distinct names alone would not rule out mixed-up contents, so the next line also reads each
  // file back and matches it to its text.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(readFile(share_ + "/" + stored[i]), "text number " + std::to_string(i));
  EXPECT_EQ(shareFiles(), names) << "nothing else, no temporary file, is listed";
}

TEST_F(SendTest, FileDispatchStreamsTheWholeFile) {
  const std::string data = vs::test::patternBytes(1 << 20);
  const std::string path = home_.root() + "/src.bin";
  vs::testing::writeFile(path, data);
  std::string stored;
  ASSERT_FALSE(send_->dispatchFile(path, "copy.bin", &stored));
  // EXPECT_TRUE on the comparison keeps a failure from printing a megabyte of binary.
  EXPECT_TRUE(readFile(share_ + "/copy.bin") == data);
  Error err = send_->dispatchFile(home_.root() + "/missing", "m.bin");
  EXPECT_EQ(err.message(), "open " + home_.root() + "/missing: No such file or directory");
  // The missing source must fail without leaving an empty m.bin behind.
  EXPECT_EQ(shareFiles(), (std::set<std::string>{"copy.bin"}));
}

TEST_F(SendTest, PushableDesktopGetsThePush) {
  send_->setTarget(kDesk, "B", "desktop");
  toasts();
  const std::string data = vs::test::patternBytes(700000);
  PieceStream in(data, 12345);
  std::string stored;
  // Size -1 means the length is unknown, so the push goes out chunked; the receiver must still get
  // the whole body.
  ASSERT_FALSE(send_->dispatchStream("报告 final.pdf", in, -1, &stored));
  EXPECT_EQ(stored, "报告 final.pdf");
  auto got = peer_.pushes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].body == data);
  // The name travels as percent-encoded UTF-8: 报 is E6 8A A5 and the space becomes %20.
  EXPECT_EQ(got[0].header("X-Filename"), "%E6%8A%A5%E5%91%8A%20final.pdf");
  EXPECT_EQ(getUIHint(), "已发给 B");
  EXPECT_EQ(toasts(), (std::vector<Toast>{{"已发给 B", "报告 final.pdf"}}));
  // A successful push leaves no copy in the share area.
  EXPECT_TRUE(shareFiles().empty());

  ASSERT_FALSE(send_->shareText("hello B"));
  EXPECT_EQ(peer_.pushes().back().body, "hello B");
  EXPECT_EQ(peer_.pushes().back().header("X-Filename"), "%E6%96%87%E5%AD%97_20240506_070809.txt");
  EXPECT_EQ(getUIHint(), "已发给 B：「hello B」");
  EXPECT_TRUE(shareFiles().empty());
}

TEST_F(SendTest, PushFailuresComeBackUnchangedAndStoreNothing) {
  // The kind is left empty, so the probe supplies "desktop".
  send_->setTarget(kDesk, "B", "");
  const std::string page(9000, 'p');
  peer_.answer(413, page);
  StringByteStream in("data");
  Error err = send_->dispatchStream("a.bin", in, 4);
  // Of the 9000-byte reply, the first 4096 bytes go into the error.
  EXPECT_EQ(err.message(), "对方返回 413: " + page.substr(0, 4096));

  // Taken but not stored: a failure with the receiver's reason, told as the
  // others are, and never "已发给".
  peer_.answer(200, R"({"ok":false,"error":"disk full"})");
  toasts();
  StringByteStream notStored("data");
  err = send_->dispatchStream("a.bin", notStored, 4);
  EXPECT_EQ(err.message(), "对方未能保存: disk full");
  EXPECT_EQ(getUIHint(), "发送失败: 对方未能保存: disk full");
  // The page gets the same wording as the direct caller, in the error field of its JSON.
  EXPECT_EQ(pc2phone("/api/pc2phone", {{"X-Filename", "b.bin"}}, "bytes"),
            (json{{"ok", false}, {"error", "对方未能保存: disk full"}}));
  err = send_->shareText("not stored either");
  EXPECT_EQ(err.message(), "对方未能保存: disk full");
  EXPECT_EQ(getUIHint(), "发送失败: 对方未能保存: disk full");
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(shareFiles().empty());

  vs::test::ClosedPort closed;
  // Points the service at a port nobody listens on, so the push fails while connecting rather than
  // by a reply.
  send_ = std::make_unique<SendService>(peers_, shareArea_, RelayDispatch{}, fixedTime,
                                        PushEndpoint{"127.0.0.1", closed.port()});
  presenter_.connect(*send_);
  send_->setTarget(kDesk, "B", "desktop");
  // A known marker, so the check below proves that the failure replaced the hint.
  setUIHint("before");
  toasts();
  err = send_->shareText("lost");
  // Only the prefix is compared, since the rest is the underlying connection error.
  EXPECT_EQ(err.message().rfind(std::string("连不上 ") + kDesk + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(shareFiles().empty());
  EXPECT_EQ(getUIHint(), "发送失败: " + err.message());  // not the hint of an earlier success
  EXPECT_TRUE(toasts().empty());
  // No error changes the target.
  EXPECT_EQ(send_->target(), (SendTarget{kDesk, "B", "desktop"}));
}

// A push in flight is listed with its bytes sent and the page's upload id
// (when the page gave a well-formed one); it leaves the list when it ends.
TEST_F(SendTest, PushesInFlightAreListedWithTheirProgress) {
  // The body must exceed what the peer reads before it stops plus what the socket buffers absorb.
  // A smaller one could be handed over completely, and the check that sent is below the total
  // would fail.
  const std::string data = vs::test::patternBytes(8 << 20);
  // An id of 64 characters is kept and one of 65 is dropped, as are ids with a space or a slash. A
  // dropped id does not stop the push; it is listed with an empty upload.
  struct Case {
    std::string header, upload;
  } cases[] = {
      {"u18f2a9c0d3e5", "u18f2a9c0d3e5"},
      {std::string(64, 'u'), std::string(64, 'u')},
      {"", ""},
      {"a b", ""},
      {"../x", ""},
      {std::string(65, 'u'), ""},
  };
  auto events = uiEventBroker().subscribe();
  for (const auto& c : cases) {
    vs::test::SlowPeer slow({.stopAfter = 1 << 20});
    ASSERT_TRUE(slow.ok());
    send_ = std::make_unique<SendService>(peers_, shareArea_, RelayDispatch{}, fixedTime,
                                          PushEndpoint{"127.0.0.1", slow.port()});
    presenter_.connect(*send_);
    send_->setTarget(kDesk, "B", "desktop");
    // Discards events already queued, such as those from choosing the target, so the one found
    // later belongs to the push.
    while (events->tryTake()) {
    }
    http::HeaderList headers = {{"X-Filename", "big.bin"}};
    if (!c.header.empty()) headers.emplace_back("X-Upload-Id", c.header);
    // The handler returns only when the push has ended, so it runs on its own thread while this
    // one watches the list. The lambda borrows locals, and reply.get() below ends that use within
    // the same round.
    auto reply = std::async(std::launch::async, [&] { return pc2phone("/api/pc2phone", headers, data); });

    std::vector<PushInFlight> now;
    // The peer stops reading after 1 MiB, so the push stays in flight once it reaches this point
    // and can be examined at leisure.
    ASSERT_TRUE(vs::testing::waitFor([&] {
      now = send_->pushes();
      return now.size() == 1 && now[0].sent >= (1 << 20);
    })) << c.header;
    EXPECT_EQ(now[0].name, "big.bin");
    EXPECT_EQ(now[0].upload, c.upload) << c.header;
    EXPECT_EQ(now[0].total, 8 << 20);
    EXPECT_LT(now[0].sent, 8 << 20);
    json listed = json::parse(send_->pushesJSON());
    ASSERT_EQ(listed.size(), 1u);
    // Every round builds a new service, so numbering starts again at p1.
    EXPECT_EQ(listed[0]["id"], "p1");
    EXPECT_EQ(listed[0]["name"], "big.bin");
    EXPECT_EQ(listed[0]["total"], 8 << 20);
    EXPECT_GE(listed[0]["sent"].get<long long>(), 1 << 20);
    EXPECT_EQ(listed[0]["upload"], c.upload);
    // Exactly id, name, total, sent and upload; a field added to the listing has to be added here
    // too.
    EXPECT_EQ(listed[0].size(), 5u);
    // The page was woken to show it.
    EXPECT_TRUE(events->tryTake());

    // Lets the peer read the rest, which allows the push and the waiting handler to finish.
    slow.resume();
    EXPECT_EQ(reply.get(), (json{{"ok", true}, {"shared", "big.bin"}}));
    EXPECT_TRUE(send_->pushes().empty());
    EXPECT_EQ(send_->pushesJSON(), "[]");
    EXPECT_EQ(slow.wholeBodies(), 1);
  }
  uiEventBroker().unsubscribe(events);
}

TEST_F(SendTest, UnpushableDeviceFallsBackToTheShareArea) {
  // kPhone answers no probe, so the service can't push to it and has to store the item for the
  // phone to fetch.
  send_->setTarget(kPhone, "Pixel", "phone");
  toasts();
  std::string stored;
  ASSERT_FALSE(send_->dispatchBytes("a.jpg", "JPEG", &stored));
  EXPECT_EQ(stored, "a.jpg");
  EXPECT_EQ(readFile(share_ + "/a.jpg"), "JPEG");
  // The notice comes after the hint, so its line is the one that stays.
  EXPECT_EQ(getUIHint(), "发给 Pixel · 请对方打开接收页");
  EXPECT_EQ(toasts(), (std::vector<Toast>{{"发给 Pixel", "请对方打开接收页"}, {"维托速递", "已发给手机: a.jpg"}}));
  ASSERT_FALSE(send_->shareText("for the phone", &stored));
  EXPECT_EQ(readFile(share_ + "/" + stored), "for the phone");
  // Text gets a hint of its own, naming the device and quoting the text, in place of the notice
  // shown for files.
  EXPECT_EQ(getUIHint(), "已放入共享区，请「Pixel」打开「接收」：「for the phone」");
  EXPECT_TRUE(peer_.pushes().empty());
}

TEST_F(SendTest, RelayTargetsGoThroughTheHook) {
  send_->setTarget("wan:dev-1", "Far", "phone");
  StringByteStream in("x");
  // No relay hook is installed yet. The send must fail rather than fall back to the share area.
  Error err = send_->dispatchStream("a.bin", in, 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(shareFiles().empty());
  // A failure replaces the hint, which would otherwise go on showing the last success.
  EXPECT_EQ(getUIHint(), "发送失败: " + err.message());

  struct Call {
    std::string name, body;
    long long size;
    SendTarget target;
  };
  std::vector<Call> calls;
  // This hook records what it was given and reads the stream to its end, as a real relay would
  // have to. It holds calls by reference, so nothing may be sent through this service after the
  // test body ends.
  send_ = std::make_unique<SendService>(peers_, shareArea_, [&](ByteStream& s, const std::string& name, long long size,
                                                               const SendTarget& t) {
    Call c{name, "", size, t};
    // Deliberately small: the 9 bytes of "file body" need at least two reads.
    char buf[7];
    for (long long k; (k = s.read(buf, sizeof buf)) > 0;) c.body.append(buf, static_cast<size_t>(k));
    calls.push_back(c);
    // The relay words its own progress. The service must leave this hint alone on success and
    // replace it on failure, as the two hint checks below show.
    setUIHint("relay hint");
    return name == "fail.bin" ? Error("relay boom") : Error();
  }, fixedTime);
  presenter_.connect(*send_);
  send_->setTarget("wan:dev-1", "Far", "phone");
  // Subscribed after the target was set, so the event awaited below comes from the dispatch.
  auto events = uiEventBroker().subscribe();
  const std::string path = home_.root() + "/f.dat";
  vs::testing::writeFile(path, "file body");
  std::string stored;
  ASSERT_FALSE(send_->dispatchFile(path, "f.dat", &stored));
  EXPECT_EQ(stored, "f.dat");
  EXPECT_TRUE(events->take(std::chrono::seconds(1)));
  ASSERT_FALSE(send_->shareText("over the relay"));
  EXPECT_EQ(getUIHint(), "relay hint");
  EXPECT_EQ(pc2phone("/api/pc2phone", {{"X-Filename", "fail.bin"}}, "zz", true),
            (json{{"ok", false}, {"error", "relay boom"}}));
  EXPECT_EQ(getUIHint(), "发送失败: relay boom");
  uiEventBroker().unsubscribe(events);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, "file body");
  // A file's size is known and passed on: "file body" is 9 bytes.
  EXPECT_EQ(calls[0].size, 9);
  EXPECT_EQ(calls[0].target, (SendTarget{"wan:dev-1", "Far", "phone"}));
  EXPECT_EQ(calls[1].body, "over the relay");
  EXPECT_EQ(calls[1].name, "文字_20240506_070809.txt");
  EXPECT_EQ(calls[2].size, -1);  // a chunked request body has no size
  EXPECT_TRUE(shareFiles().empty());
}

TEST_F(SendTest, Pc2PhoneNamesAndStoresTheBody) {
  // Order matters, since files from earlier rows stay. The decoded header wins, then the name
  // query, then a time-based default, which "shared.bin" also gets. Row two finds 图.png taken and
  // adds the date and time. The last two rows both want shared_070809.bin: the first gets the date
  // suffix, the second finds that taken too and adds _1. A bad escape is kept as written, and a
  // decoded slash becomes an underscore.
  struct Case {
    std::string target;
    http::HeaderList headers;
    std::string shared;
  } cases[] = {
      {"/api/pc2phone", {{"X-Filename", "%E5%9B%BE.png"}}, "图.png"},
      {"/api/pc2phone", {{"X-Filename", "%E5%9B%BE.png"}}, "图_20240506_070809.png"},
      {"/api/pc2phone?name=a+b%20c.txt", {{"X-Filename", ""}}, "a b c.txt"},
      {"/api/pc2phone?name=ignored.txt", {{"X-Filename", "real.doc"}}, "real.doc"},
      {"/api/pc2phone", {{"X-Filename", "bad%zz.txt"}}, "bad%zz.txt"},
      {"/api/pc2phone", {{"X-Filename", "a%2Fb.txt"}}, "a_b.txt"},
      {"/api/pc2phone", {{"X-Filename", "shared.bin"}}, "shared_070809.bin"},
      {"/api/pc2phone", {}, "shared_070809_20240506_070809.bin"},
      {"/api/pc2phone?name=%20", {}, "shared_070809_20240506_070809_1.bin"},
  };
  for (const auto& c : cases) {
    json r = pc2phone(c.target, c.headers, "body of " + c.shared);
    EXPECT_EQ(r, (json{{"ok", true}, {"shared", c.shared}})) << c.target;
    // Reading the file back shows that the reported name is the one really used and that a
    // collision did not redirect the body elsewhere.
    EXPECT_EQ(readFile(share_ + "/" + c.shared), "body of " + c.shared);
  }
  // A body past the limit fails; nothing stays behind.
  TestRequest req("POST", "/api/pc2phone", {{"X-Filename", "big.bin"}}, "127.0.0.1:5000", {std::string(200000, 'x')});
  // Half the body's size, so the limit is hit while the body is being read and stored.
  req.setBodyLimit(100000);
  vs::testing::TestResponse res;
  handlePc2Phone(*send_, req, res);
  res.flush();
  EXPECT_NE(res.body().find(R"({"error":"http: request body too large","ok":false})"), std::string::npos);
  EXPECT_FALSE(fs::exists(share_ + "/big.bin"));
}

}  // namespace
