// The Telegram link's state: what connecting the same or another bot keeps,
// the file's life and reading rules (a file that does not read is kept
// aside), the chat decisions with their refusals in order, the chat list's
// room for new chats, and the names made from chat titles.
#include "darovo/telegram.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::darovo::telegram {
namespace {

using namespace testing;
using std::filesystem::path;

// Gives a link its own temporary folder, so a test starts with no state file and no connected bot.
// Tests change the link in memory through calls such as connect, record_chat and set_chat, then
// check the snapshot, and several read the same path again to see that the file agrees. Others
// check that a call which changed nothing wrote nothing. The reading test puts a file in place
// before loading, and two tests build the link straight from a prepared state.
struct LinkRig {
  TempDir dir;
  // Built from dir, so it must stay declared after dir: members are initialised in declaration
  // order.
  path file = state_file(dir.path() / "darovo");

  // Reads the file afresh, which stands in for a restart of the program.
  TelegramLink load() { return read_state(file); }
};

// The link value, which shows every field of the state.
nlohmann::json link_value(const std::optional<TelegramState>& state) { return records::telegram_state_value(state); }

// Keeps list order, so comparing the result also checks that no chat moved.
std::vector<std::string> aliases_of(const TelegramState& state) {
  std::vector<std::string> out;
  for (const TelegramChat& chat : state.chats) out.push_back(chat.alias);
  return out;
}

TEST(DarovoTelegramLink, ReconnectingTheSameBotKeepsChatsAnotherStartsOver) {
  LinkRig rig;
  TelegramLink link = rig.load();
  EXPECT_FALSE(link.is_connected());
  link.connect("ops_bot", "Ops");
  std::uint64_t connected_at = link.snapshot()->connected_at;
  link.record_chat(-5, "Team Room", "group", std::string("hello"));
  // A null name decides the state and leaves the alias alone.
  ASSERT_TRUE(link.set_chat(-5, ChatState::Allowed, std::nullopt).first);
  link.set_offset(42);
  EXPECT_TRUE(link.set_error(std::string("Telegram did not answer: x")));

  // The same user name updates the shown name and clears the error, while the connect time, the
  // offset 42 and the allowed chat stay.
  link.connect("ops_bot", "Ops Renamed");
  auto same = link.snapshot();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "Ops Renamed");
  EXPECT_EQ(same->connected_at, connected_at);
  EXPECT_EQ(same->offset, 42);
  EXPECT_FALSE(same->error);
  ASSERT_EQ(same->chats.size(), 1u);
  EXPECT_EQ(same->chats[0].state, ChatState::Allowed);
  EXPECT_EQ(link_value(read_state(rig.file).snapshot()), link_value(same)) << "the file holds what memory holds";

  link.connect("Ops_bot", "Other");  // user names compare exactly
  // One capital letter makes this another bot, so the chats and the offset, which belong to the
  // old bot's updates, start again from empty and 0.
  auto other = link.snapshot();
  EXPECT_EQ(other->username, "Ops_bot");
  EXPECT_TRUE(other->chats.empty());
  EXPECT_EQ(other->offset, 0);

  link.disconnect();
  EXPECT_FALSE(link.snapshot());
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  EXPECT_FALSE(rig.load().is_connected()) << "a restart after a disconnect is not connected";
  link.disconnect();  // again, with nothing connected
  EXPECT_FALSE(link.is_connected());
}

TEST(DarovoTelegramLink, FileReadingRules) {
  // A complete chat object. The second case cuts off its closing brace with substr and appends
  // more keys, so the text goes on from "seenAt":9 with a null firstText and the unknown z.
  const std::string chat_ok = R"({"id":-5,"alias":"a","title":"T","kind":"group","state":"allowed","seenAt":9})";
  const struct {
    const char* name;
    std::string text;
    // False expects two things: the link comes up unconnected, and the file is moved to the .bad
    // name.
    bool connected;
  } cases[] = {
      {"empty object", "{}", true},
      {"unknown keys skipped, nulls",
       R"({"x":1,"error":null,"chats":[)" + chat_ok.substr(0, chat_ok.size() - 1) + R"(,"firstText":null,"z":2}]})",
       true},
      {"chat without seenAt", R"({"chats":[{"id":1,"alias":"a","title":"T","kind":"private","state":"pending"}]})",
       false},
      {"chat state blocked",
       R"({"chats":[{"id":1,"alias":"a","title":"T","kind":"private","state":"blocked","seenAt":1}]})", false},
      {"key given twice", R"({"name":"a","name":"b"})", false},
      {"top-level array", R"(["bot","Bot",1,2,[]])", false},
      {"text after the object", "{} x", false},
      {"not JSON", "telegram", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so a .bad file from an earlier case cannot satisfy or upset a later
    // one.
    LinkRig rig;
    put(rig.file, c.text);
    TelegramLink link = rig.load();
    EXPECT_EQ(link.is_connected(), c.connected);
    // Works on a copy, and += appends to the whole file name where replace_extension would swap
    // its ending.
    path bad = rig.file;
    bad += ".bad";
    if (c.connected) {
      EXPECT_FALSE(std::filesystem::exists(bad));
      continue;
    }
    // The damaged file is kept aside, so a later connect or disconnect
    // cannot destroy it.
    EXPECT_FALSE(std::filesystem::exists(rig.file));
    EXPECT_EQ(slurp(bad), c.text);
    // Connecting writes a new state file at the original path and disconnecting removes it; the
    // copy set aside must come through both byte for byte.
    link.connect("bot", "Bot");
    link.disconnect();
    EXPECT_EQ(slurp(bad), c.text);
  }
  // Top-level keys may all be missing and then take the defaults of TelegramState, unlike a chat,
  // which is refused without seenAt.
  LinkRig empty;
  put(empty.file, "{}");
  auto state = empty.load().snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ(link_value(state), link_value(TelegramState{}));
}

TEST(DarovoTelegramLink, FileIsExactAndPrivate) {
  LinkRig rig;
  TelegramState state;
  state.username = "b";
  state.name = "B";
  state.connected_at = 7;
  state.offset = -3;
  state.error = "Oops";
  // One chat has a first text and the next has none, so the expected file shows both forms: the
  // key is left out, not written as null.
  state.chats.push_back({-5, "team", "Team", "group", ChatState::Allowed, std::string("hi"), 9});
  state.chats.push_back({6, "me", "Me", "private", ChatState::Pending, std::nullopt, 10});
  // Building a link from a state writes nothing, which is why the file's absence below proves that
  // the unchanged offset was skipped.
  TelegramLink link(rig.file, state);
  link.set_offset(-3);  // unchanged: no write
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  link.set_offset(-4);
  // Compared as text, so key order, the two-space indent and the missing final newline are all
  // fixed here. A change to any of them fails this test even if the JSON still means the same.
  EXPECT_EQ(slurp(rig.file), R"({
  "username": "b",
  "name": "B",
  "connectedAt": 7,
  "offset": -4,
  "chats": [
    {
      "id": -5,
      "alias": "team",
      "title": "Team",
      "kind": "group",
      "state": "allowed",
      "firstText": "hi",
      "seenAt": 9
    },
    {
      "id": 6,
      "alias": "me",
      "title": "Me",
      "kind": "private",
      "state": "pending",
      "seenAt": 10
    }
  ],
  "error": "Oops"
})");
  // Owner-only access: read and write on the file, and full access on its folder.
  EXPECT_EQ(mode_of(rig.file), 0600u);
  EXPECT_EQ(mode_of(rig.file.parent_path()), 0700u);
  // No temporary sibling may remain after a write. The path is copied first, because += would
  // otherwise change rig.file itself.
  EXPECT_FALSE(std::filesystem::exists(path(rig.file) += ".tmp"));
}

TEST(DarovoTelegramLink, SetChatRefusalsInOrder) {
  LinkRig rig;
  TelegramLink link = rig.load();
  // "Sales" is also a bad name, so this shows that the connection is checked before the name.
  EXPECT_EQ(link.set_chat(5, ChatState::Allowed, std::string("Sales")).second, kNotConnected);
  link.connect("bot", "Bot");
  // The titles give the aliases "five" and "six", which the cases below rely on.
  link.record_chat(5, "Five", "private", std::nullopt);
  link.record_chat(6, "Six", "private", std::nullopt);
  // The longest name accepted; the case with 65 letters is refused.
  const std::string long64(64, 'a');
  // The cases share one link and run in order, so their order matters. Chat 5 keeps "five" until
  // its own name is accepted, then becomes the 64 letters, then "sales_1-x". The pairs with id 99
  // show the order of checks: bad name, then name taken, then unknown chat.
  const struct {
    std::int64_t id;
    std::optional<std::string> name;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {5, std::string("Sales"), kBadChatName},
      {5, std::string(""), kBadChatName},
      {5, std::string(65, 'a'), kBadChatName},
      {5, std::string("a b"), kBadChatName},
      {99, std::string("Sales"), kBadChatName},  // the name is checked before the id
      {5, std::string("six"), kNameTaken},
      {99, std::string("six"), kNameTaken},
      {99, std::nullopt, kNoSuchChat},
      {99, std::string("free"), kNoSuchChat},
      {5, std::string("five"), {}},  // its own name again
      {5, long64, {}},
      {5, std::string("sales_1-x"), {}},
      {6, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    auto before = link.snapshot();
    auto [chat, refusal] = link.set_chat(c.id, ChatState::Allowed, c.name);
    EXPECT_EQ(refusal, c.refusal);
    // A refusal returns no chat and leaves the whole state as it was, not just the chat asked
    // about.
    if (!c.refusal.empty()) {
      EXPECT_FALSE(chat);
      EXPECT_EQ(link_value(link.snapshot()), link_value(before));
      continue;
    }
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->state, ChatState::Allowed);
    if (c.name) EXPECT_EQ(chat->alias, *c.name);
  }
  // Chat 6 was allowed without a name and still has "six"; the file must show the same result.
  EXPECT_EQ(aliases_of(*link.snapshot()), (std::vector<std::string>{"sales_1-x", "six"}));
  EXPECT_EQ(aliases_of(*read_state(rig.file).snapshot()), (std::vector<std::string>{"sales_1-x", "six"}));
}

TEST(DarovoTelegramLink, FindChatOnlyFindsAllowed) {
  LinkRig rig;
  TelegramLink link = rig.load();
  EXPECT_FALSE(link.find_chat("chat"));
  link.connect("bot", "Bot");
  for (std::int64_t id : {1, 2, 3}) link.record_chat(id, "", "private", std::nullopt);  // chat, chat-2, chat-3
  // With chat 1 left pending, the three chats now cover all three states, and just chat-2 may be
  // found.
  link.set_chat(2, ChatState::Allowed, std::nullopt);
  link.set_chat(3, ChatState::Ignored, std::nullopt);
  EXPECT_FALSE(link.find_chat("chat")) << "pending";
  EXPECT_FALSE(link.find_chat("chat-3")) << "ignored";
  // Aliases compare exactly, so case matters in a lookup.
  EXPECT_FALSE(link.find_chat("CHAT-2"));
  ASSERT_TRUE(link.find_chat("chat-2"));
  EXPECT_EQ(link.find_chat("chat-2")->id, 2);
}

TEST(DarovoTelegramLink, RecordChat) {
  LinkRig rig;
  TelegramLink link = rig.load();
  // With no bot connected, the caller still gets a chat value, marked ignored and without an
  // alias, and nothing is stored.
  auto unlinked = link.record_chat(1, "T", "private", std::string("x"));
  EXPECT_FALSE(unlinked.is_new);
  EXPECT_EQ(unlinked.chat.state, ChatState::Ignored);
  EXPECT_TRUE(unlinked.chat.alias.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.file));

  link.connect("bot", "Bot");
  // 150 two-byte letters and 100 one-byte ones make 250 characters in 400 bytes. Cutting at 200
  // characters keeps all 150 and 50 of the x, which is 350 bytes; a cut at 200 bytes would keep
  // 100 letters.
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "é";
  for (int i = 0; i < 100; ++i) long_text += "x";
  auto first = link.record_chat(-7, "Team Room", "group", long_text);
  EXPECT_TRUE(first.is_new);
  EXPECT_EQ(first.chat.alias, "team-room");
  EXPECT_EQ(first.chat.state, ChatState::Pending);
  EXPECT_EQ(first.chat.first_text, long_text.substr(0, 300 + 50)) << "200 characters, not bytes";
  EXPECT_EQ(link.record_chat(8, "Team-Room", "private", std::nullopt).chat.alias, "team-room-2");

  // A known id updates the title but keeps its alias, so a name already in use for the chat goes
  // on working.
  auto renamed = link.record_chat(-7, "New Title", "supergroup", std::string("other"));
  EXPECT_FALSE(renamed.is_new);
  EXPECT_EQ(renamed.chat.title, "New Title");
  EXPECT_EQ(renamed.chat.kind, "group") << "kind and first text never change";
  EXPECT_EQ(renamed.chat.first_text, first.chat.first_text);
  EXPECT_EQ(renamed.chat.alias, "team-room");
  // An empty title does not overwrite the one already stored.
  EXPECT_EQ(link.record_chat(-7, "", "group", std::nullopt).chat.title, "New Title");
  EXPECT_EQ(read_state(rig.file).snapshot()->chats[0].title, "New Title");
}

TEST(DarovoTelegramLink, FullListMakesRoomOnlyFromIgnoredChats) {
  for (bool with_ignored : {true, false}) {
    SCOPED_TRACE(with_ignored ? "3rd and 7th ignored" : "none ignored");
    LinkRig rig;
    TelegramState state;
    // Fills the list to its limit of 200, with id i at index i - 1.
    for (std::int64_t i = 1; i <= 200; ++i) {
      bool ignored = with_ignored && (i == 3 || i == 7);
      state.chats.push_back({i, "c" + std::to_string(i), "T", "private",
                             ignored ? ChatState::Ignored : ChatState::Pending, std::nullopt, 1});
    }
    TelegramLink link(rig.file, state);
    auto added = link.record_chat(1000, "Newcomer", "private", std::nullopt);
    auto after = link.snapshot();
    ASSERT_EQ(after->chats.size(), 200u);
    if (with_ignored) {
      EXPECT_TRUE(added.is_new);
      // The newcomer goes to the end. Removing id 3 moves later chats down by one, so index 2
      // holds id 4 and index 5 holds id 7, which shows that just the first ignored chat was
      // dropped.
      EXPECT_EQ(after->chats.back().id, 1000);
      EXPECT_EQ(after->chats[2].id, 4) << "the 3rd chat made room";
      EXPECT_EQ(after->chats[5].id, 7) << "the 7th stays";
    } else {
      // Pending chats are not dropped to make room: the newcomer is reported as ignored, and
      // neither the list nor the file changes.
      EXPECT_FALSE(added.is_new);
      EXPECT_EQ(added.chat.state, ChatState::Ignored);
      EXPECT_EQ(after->chats, state.chats);
      EXPECT_FALSE(std::filesystem::exists(rig.file));
    }
  }
}

TEST(DarovoTelegramLink, NamesFromTitles) {
  const struct {
    const char* title;
    std::vector<std::string_view> taken;
    const char* name;
  } cases[] = {
      {"Family Chat!", {}, "family-chat"},
      {"  Ops / Alerts  ", {}, "ops-alerts"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x8E\x89", {}, "chat"},
      {"\xF0\x9F\x98\x80", {"chat"}, "chat-2"},
      {"\xF0\x9F\x98\x80", {"chat", "chat-2"}, "chat-3"},
      {"Caf\xC3\xA9", {}, "caf"},
      {"Team-Room", {"team-room"}, "team-room-2"},
      {"\xC3\x84RGER", {}, "rger"},  // lower-cased beyond ASCII first
      {"ABC", {"ABC"}, "abc"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", {}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-"},
      {"", {}, "chat"},
  };
  // Runs of other characters become one hyphen and the ends are trimmed, so "  Ops / Alerts  "
  // gives "ops-alerts"; a title with nothing left falls back to "chat". Shortening comes after
  // trimming, which is why the long title's name may end in a hyphen. Taken names compare exactly:
  // "ABC" does not block "abc".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(name_from_title(c.title, c.taken), c.name);
  }
}

TEST(DarovoTelegramLink, SetErrorReportsChange) {
  LinkRig rig;
  TelegramLink link = rig.load();
  EXPECT_FALSE(link.set_error(std::string("x"))) << "not connected";
  link.connect("bot", "Bot");
  // The result tells whether the stored error changed, so clearing an error that is not there, or
  // setting the same text twice, gives false.
  EXPECT_FALSE(link.set_error(std::nullopt));
  EXPECT_TRUE(link.set_error(std::string("x")));
  EXPECT_FALSE(link.set_error(std::string("x")));
  EXPECT_TRUE(link.set_error(std::string("y")));
  EXPECT_TRUE(link.set_error(std::nullopt));
  EXPECT_FALSE(read_state(rig.file).snapshot()->error);
}

}  // namespace
}  // namespace tessivar::darovo::telegram
