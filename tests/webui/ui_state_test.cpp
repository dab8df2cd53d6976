// The snapshot by version: the same bytes while nothing changed, only the
// changes for a page that holds an earlier version, the whole snapshot for
// a version that is unknown or gone; and the route that answers both forms.
#include "webui/ui_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/config.h"
#include "core/deploy.h"
#include "core/json.h"
#include "core/notice.h"
#include "store/naming.h"
#include "store/receive.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"
#include "webui/ui_api.h"

using namespace vs;
using vs::testing::TempHome;
using vs::testing::TestRequest;
using vs::testing::writeFile;

namespace {

// What the page does with the changes: the new list from the old one.
json applyOps(const json& before, const json& ops) {
  json out = json::array();
  for (const auto& op : ops) {
    if (op.is_array()) {
      size_t start = op[0], count = op[1];
      EXPECT_LE(start + count, before.size());
      for (size_t i = start; i < start + count && i < before.size(); ++i) out.push_back(before[i]);
    } else {
      out.push_back(op);
    }
  }
  return out;
}

// The snapshot a page holds after applying a reply to the one it had.
json applyReply(const json& held, const json& reply) {
  if (!reply.contains("since")) return reply;
  json next = held;
  for (auto it = reply["set"].begin(); it != reply["set"].end(); ++it) next[it.key()] = it.value();
  if (reply.contains("received_ops")) next["received"] = applyOps(held["received"], reply["received_ops"]);
  return next;
}

StateParts parts(std::string hint, std::string received) {
  StateParts p;
  p.values = {{"hint", json(hint).dump()}, {"ok", "true"}, {"topc", "[]"}};
  p.received = std::make_shared<const std::string>(std::move(received));
  return p;
}

}  // namespace

TEST(StateRows, OpsRebuildTheNewListFromTheOld) {
  const std::string a = R"({"name":"a","size":1})", b = R"({"name":"b}{[\"","size":2})",
                    c = R"({"name":"c","pulled":["x]"],"size":3})", b2 = R"({"name":"b}{[\"","size":9})";
  auto list = [](std::initializer_list<std::string> rows) {
    std::string s = "[";
    for (const auto& r : rows) s += (s.size() > 1 ? "," : "") + r;
    return s + "]";
  };
  struct Case {
    const char* what;
    std::string before, after, ops;
  } cases[] = {
      {"unchanged", list({a, b, c}), list({a, b, c}), "[[0,3]]"},
      {"a new row first", list({a, b, c}), list({b2, a, b, c}), "[" + b2 + ",[0,3]]"},
      {"a row gone", list({a, b, c}), list({a, c}), "[[0,1],[2,1]]"},
      {"a row changed in place", list({a, b, c}), list({a, b2, c}), "[[0,1]," + b2 + ",[2,1]]"},
      {"from nothing", "[]", list({a}), "[" + a + "]"},
      {"to nothing", list({a, b}), "[]", "[]"},
      {"reordered", list({a, b, c}), list({c, a, b}), "[[2,1],[0,2]]"},
      {"a new row inside", list({a, b, c}), list({a, b2, b, c}), "[[0,1]," + b2 + ",[1,2]]"},
      {"the last row gone", list({a, b, c}), list({a, b}), "[[0,2]]"},
      {"a repeated row gone", list({a, a, b}), list({a, b}), "[[0,1],[2,1]]"},
      {"a row repeated", list({a, b}), list({a, a, b}), "[[0,1]," + a + ",[1,1]]"},
  };
  for (const auto& t : cases) {
    std::string ops = receivedOps(t.before, t.after);
    EXPECT_EQ(ops, t.ops) << t.what;
    EXPECT_EQ(applyOps(json::parse(t.before), json::parse(ops)), json::parse(t.after)) << t.what;
  }
  EXPECT_EQ(arrayRowEnds(list({a, b, c})).size(), 3u);
  EXPECT_TRUE(arrayRowEnds("[{\"a\":1}").empty());  // not a whole array
  EXPECT_TRUE(arrayRowEnds("").empty());
}

// Lists drawn from a few rows (so rows repeat), changed by inserts, removals,
// replacements and moves: the ops always rebuild the new list, the same
// whether the row ends come with the text or are found in it.
TEST(StateRows, OpsRebuildRandomChanges) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto rowText = [](int v) { return "{\"n\":" + std::to_string(v) + ",\"s\":\"}]\"}"; };
  auto encode = [&](const std::vector<int>& rows, std::vector<uint32_t>& ends) {
    std::string s = "[";
    for (int v : rows) {
      if (s.size() > 1) s += ',';
      s += rowText(v);
      ends.push_back(static_cast<uint32_t>(s.size()));
    }
    return s + "]";
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<int> before(pick(12));
    for (int& v : before) v = pick(6);
    std::vector<int> after = before;
    for (int edits = pick(4); edits > 0; --edits) {
      int what = pick(4);
      if (what == 0 || after.empty()) after.insert(after.begin() + pick(static_cast<int>(after.size()) + 1), pick(8));
      else if (what == 1) after.erase(after.begin() + pick(static_cast<int>(after.size())));
      else if (what == 2) after[pick(static_cast<int>(after.size()))] = pick(8);
      else std::swap(after[pick(static_cast<int>(after.size()))], after.back());
    }
    std::vector<uint32_t> beforeEnds, afterEnds;
    std::string x = encode(before, beforeEnds), y = encode(after, afterEnds);
    std::string ops = receivedOps(x, beforeEnds, y, afterEnds);
    ASSERT_EQ(ops, receivedOps(x, y)) << x << " -> " << y;
    ASSERT_EQ(applyOps(json::parse(x), json::parse(ops)), json::parse(y)) << x << " -> " << y << ": " << ops;
  }
}

TEST(StateVersionsTest, SameBytesWhileUnchangedAndOnlyChangesSince) {
  StateVersions v;
  auto r1 = v.whole(true, parts("x", "[{\"n\":1}]"));
  auto again = v.whole(true, parts("x", "[{\"n\":1}]"));
  EXPECT_EQ(again.tag, r1.tag);
  EXPECT_EQ(again.body, r1.body);  // the same bytes, not a copy
  EXPECT_EQ(*r1.body, R"({"hint":"x","ok":true,"received":[{"n":1}],"topc":[]})");

  // Nothing changed: no changed key, no list.
  auto same = v.since(r1.tag, true, parts("x", "[{\"n\":1}]"));
  EXPECT_FALSE(same.whole);
  EXPECT_EQ(same.tag, r1.tag);
  EXPECT_EQ(*same.body, R"({"ok":true,"set":{},"since":")" + r1.tag + R"(","tag":")" + r1.tag + R"("})");

  // One key and the list changed.
  auto d = v.since(r1.tag, true, parts("y", "[{\"n\":2},{\"n\":1}]"));
  EXPECT_FALSE(d.whole);
  EXPECT_NE(d.tag, r1.tag);
  json dj = json::parse(*d.body);
  EXPECT_EQ(dj["set"], (json{{"hint", "y"}}));
  EXPECT_EQ(dj["received_ops"], json::parse(R"([{"n":2},[0,1]])"));
  EXPECT_EQ(applyReply(json::parse(*r1.body), dj), json::parse(*v.whole(true, parts("y", "[{\"n\":2},{\"n\":1}]")).body));
  // Only a key changed: the list stays out of the reply.
  auto k = v.since(d.tag, true, parts("z", "[{\"n\":2},{\"n\":1}]"));
  EXPECT_EQ(json::parse(*k.body), (json{{"ok", true}, {"set", {{"hint", "z"}}}, {"since", d.tag}, {"tag", k.tag}}));

  // Unknown versions get the whole snapshot: garbage, another process's,
  // the other kind of caller's, and one pushed out by newer ones.
  for (const std::string& tag : {std::string("nonsense"), std::string("00000000-1"), r1.tag + "0", std::string("")}) {
    auto w = v.since(tag, true, parts("z", "[{\"n\":2},{\"n\":1}]"));
    EXPECT_TRUE(w.whole) << tag;
    EXPECT_EQ(w.body, v.whole(true, parts("z", "[{\"n\":2},{\"n\":1}]")).body) << tag;  // the current bytes
  }
  auto lan = v.whole(false, parts("z", "[{\"n\":2},{\"n\":1}]"));
  EXPECT_TRUE(v.since(lan.tag, true, parts("z", "[]")).whole);
  for (int i = 0; i < static_cast<int>(StateVersions::kKept); ++i) v.whole(true, parts("h" + std::to_string(i), "[]"));
  EXPECT_TRUE(v.since(r1.tag, true, parts("z", "[]")).whole);
}

TEST(StateVersionsTest, FirstRowsThenTheRestAsChanges) {
  StateVersions v;
  const std::string full = "[{\"n\":4},{\"n\":3},{\"n\":2},{\"n\":1}]";
  auto whole = v.whole(true, parts("x", full));

  auto first = v.firstRows(true, parts("x", full), 2);
  EXPECT_TRUE(first.whole);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.tag, whole.tag + "~2");
  EXPECT_EQ(*first.body, R"({"hint":"x","ok":true,"received":[{"n":4},{"n":3}],"topc":[]})");
  EXPECT_EQ(v.firstRows(true, parts("x", full), 2).body, first.body);  // kept, not joined again
  EXPECT_EQ(v.whole(true, parts("x", full)).tag, whole.tag);            // no version of its own in the list

  // The rest, as changes since the first rows; then the same with an upload
  // and a new hint in between.
  auto rest = v.since(first.tag, true, parts("x", full));
  EXPECT_FALSE(rest.whole);
  EXPECT_EQ(rest.tag, whole.tag);
  json rj = json::parse(*rest.body);
  EXPECT_EQ(rj["since"], first.tag);
  EXPECT_EQ(applyReply(json::parse(*first.body), rj), json::parse(*whole.body));
  const std::string later = "[{\"n\":5}," + full.substr(1);
  auto moved = v.since(first.tag, true, parts("y", later));
  EXPECT_EQ(applyReply(json::parse(*first.body), json::parse(*moved.body)),
            json::parse(*v.whole(true, parts("y", later)).body));

  // A list no longer than asked for comes whole, with the plain tag.
  auto all = v.firstRows(true, parts("y", later), 5);
  EXPECT_FALSE(all.more);
  EXPECT_EQ(all.tag, moved.tag);
  EXPECT_EQ(all.body, v.whole(true, parts("y", later)).body);

  // Rows counted past the list are the list; anything malformed is unknown.
  auto past = v.since(whole.tag + "~9", true, parts("y", later));
  EXPECT_EQ(applyReply(json::parse(*whole.body), json::parse(*past.body)), json::parse(*all.body));
  for (const std::string& bad : {whole.tag + "~", whole.tag + "~x", whole.tag + "~-1", whole.tag + "~02",
                                 whole.tag + "~2~2", whole.tag + "0~2", std::string("~2")})
    EXPECT_TRUE(v.since(bad, true, parts("y", later)).whole) << bad;
}

TEST(ReplyPacerTest, ABurstPassesAndASteadyStreamIsHeldToTheRate) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  std::vector<nanoseconds> slept;
  ReplyPacer pacer(1000.0, 3000.0, [&] { return now; }, [&](nanoseconds d) {
    slept.push_back(d);
    now += d;
  });
  pacer.take(1000);
  pacer.take(2000);
  EXPECT_TRUE(slept.empty());  // the burst
  pacer.take(500);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(duration_cast<milliseconds>(slept[0]).count(), 500);
  // Idle time refills the budget, never past the burst.
  now += seconds(60);
  slept.clear();
  pacer.take(3000);
  EXPECT_TRUE(slept.empty());
  pacer.take(1000);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(duration_cast<milliseconds>(slept[0]).count(), 1000);
}

namespace {

class StateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setupDirs();
    setUIHint("");
    for (auto& r : uiRoutes(web_.services)) router_.add(r);
  }
  vs::testing::TestResponse get(const std::string& target) {
    TestRequest q("GET", target, {{"Host", "127.0.0.1:8899"}}, "127.0.0.1:5000");
    vs::testing::TestResponse res;
    router_.serve(q, res);
    EXPECT_EQ(res.status(), 200) << target;
    return res;
  }
  TempHome home_;
  vs::testing::OwnedWebServices web_;
  http::Router router_;
};

}  // namespace

TEST_F(StateRouteTest, ThePlainReplyStaysAndThePageCatchesUpFromItsVersion) {
  writeFile(recvDir() + "/text/a.txt", "one");
  writeFile(recvDir() + "/file/b.bin", "two");
  vs::testing::TestResponse plain = get("/api/ui/state");
  EXPECT_EQ(plain.body(), uiStateJSON(true, web_.services));
  EXPECT_EQ(plain.header("ETag"), "");

  vs::testing::TestResponse first = get("/api/ui/state?since=");
  EXPECT_EQ(first.body(), plain.body());
  std::string tag = first.header("ETag");
  ASSERT_GE(tag.size(), 3u);
  tag = tag.substr(1, tag.size() - 2);
  json held = json::parse(first.body());

  // An upload and a new hint: the page rebuilds exactly the new snapshot.
  writeFile(recvDir() + "/image/c.jpg", "\xff\xd8\xff\xe0 three");
  setUIHint("已收到");
  vs::testing::TestResponse changes = get("/api/ui/state?since=" + tag);
  json cj = json::parse(changes.body());
  ASSERT_TRUE(cj.contains("since")) << changes.body();
  EXPECT_TRUE(cj["set"].contains("hint")) << cj["set"].dump();
  EXPECT_FALSE(cj["set"].contains("received"));
  EXPECT_FALSE(cj["set"].contains("version"));
  ASSERT_TRUE(cj.contains("received_ops"));
  EXPECT_LT(changes.body().size(), plain.body().size());
  held = applyReply(held, cj);
  EXPECT_EQ(held, json::parse(get("/api/ui/state").body()));

  // A removed item disappears the same way.
  tag = cj["tag"];
  std::filesystem::remove(recvDir() + "/text/a.txt");
  held = applyReply(held, json::parse(get("/api/ui/state?since=" + tag).body()));
  EXPECT_EQ(held, json::parse(get("/api/ui/state").body()));
  EXPECT_EQ(held["received"].size(), 2u);

  // A first load may ask for its first rows alone and then for the rest.
  writeFile(recvDir() + "/text/d.txt", "four");
  vs::testing::TestResponse part = get("/api/ui/state?since=&first=1");
  EXPECT_EQ(part.header("X-Received-More"), "1");
  json pj = json::parse(part.body());
  ASSERT_EQ(pj["received"].size(), 1u);
  std::string ptag = part.header("ETag");
  ptag = ptag.substr(1, ptag.size() - 2);
  json whole = json::parse(get("/api/ui/state").body());
  EXPECT_EQ(pj["received"][0], whole["received"][0]);
  vs::testing::TestResponse rest = get("/api/ui/state?since=" + ptag);
  EXPECT_EQ(rest.header("X-Received-More"), "");
  EXPECT_EQ(applyReply(pj, json::parse(rest.body())), whole);
  // Enough rows, or a count that isn't one: the whole snapshot, as without it.
  for (const char* q : {"?since=&first=3", "?since=&first=0", "?since=&first=x", "?since=&first=-1"}) {
    vs::testing::TestResponse r = get(std::string("/api/ui/state") + q);
    EXPECT_EQ(r.header("X-Received-More"), "") << q;
    EXPECT_EQ(json::parse(r.body()), whole) << q;
  }
}
