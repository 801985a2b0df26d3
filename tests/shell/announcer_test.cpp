// Whether a screen reader takes announcements, from what the accessibility registry reports:
// the way each status text is said depends on it, and a wrong answer leaves the user hearing
// nothing (an announcement nobody listens for) or everything twice.
#include "shell/announcer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvane::shell {
namespace {

TEST(AnnouncementListenersTest, AListenerCoversAnnouncementsAsTheBridgeMatchesIt) {
  struct Case {
    const char* event;
    bool covers;
  };
  const Case cases[] = {
      {"Object:Announcement", true},
      // A whole class, or every event.
      {"Object:", true},
      {"Object", true},
      {"", true},
      {"Object:Announcement:", true},
      // Other events of the class, and the other classes.
      {"Object:StateChanged:Showing", false},
      {"Object:StateChanged:", false},
      {"Object:AnnouncementX", false},
      {"Window:Activate", false},
      {"Focus:", false},
      // A detail the bridge never sends with an announcement.
      {"Object:Announcement:polite", false},
      // The bridge compares the names as the registry spells them.
      {"object:announcement", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnnouncementListeners::covers_announcement(c.event), c.covers) << c.event;
  }
}

enum class Op { Reset, Registered, Deregistered, Vanished };

struct Step {
  Op op;
  std::string bus = {};
  std::string event = {};
  std::vector<AnnouncementListeners::Listener> list = {};
};

struct StoryCase {
  const char* name;
  std::vector<Step> steps;
  bool heard;

  friend void PrintTo(const StoryCase& c, std::ostream* os) { *os << c.name; }
};

class AnnouncementListenersStory : public ::testing::TestWithParam<StoryCase> {};

TEST_P(AnnouncementListenersStory, EndsHeardOrNot) {
  AnnouncementListeners listeners;
  EXPECT_FALSE(listeners.heard()) << "nothing is known yet";
  for (const auto& step : GetParam().steps) {
    switch (step.op) {
      case Op::Reset:
        listeners.reset(step.list);
        break;
      case Op::Registered:
        listeners.registered(step.bus, step.event);
        break;
      case Op::Deregistered:
        listeners.deregistered(step.bus, step.event);
        break;
      case Op::Vanished:
        listeners.vanished(step.bus);
        break;
    }
  }
  EXPECT_EQ(listeners.heard(), GetParam().heard);
}

const StoryCase kStories[] = {
    {"Orca43ListensForNoAnnouncement",
     {{Op::Reset,
       "",
       "",
       {{":1.5", "Object:StateChanged:Showing"},
        {":1.5", "Object:ChildrenChanged:"},
        {":1.5", "Focus:"}}}},
     false},
    {"Orca48ListensForThem",
     {{Op::Reset,
       "",
       "",
       {{":1.5", "Object:StateChanged:Showing"}, {":1.5", "Object:Announcement"}}}},
     true},
    {"AReaderStartedLater", {{Op::Reset}, {Op::Registered, ":1.9", "Object:Announcement"}}, true},
    {"AReaderThatStopsListening",
     {{Op::Reset, "", "", {{":1.5", "Object:Announcement"}}},
      {Op::Deregistered, ":1.5", "Object:Announcement"}},
     false},
    {"OneOfTwoRegistrationsUndone",
     {{Op::Registered, ":1.5", "Object:Announcement"},
      {Op::Registered, ":1.5", "Object:Announcement"},
      {Op::Deregistered, ":1.5", "Object:Announcement"}},
     true},
    {"AnotherClientsDeregistrationChangesNothing",
     {{Op::Registered, ":1.5", "Object:Announcement"},
      {Op::Deregistered, ":1.6", "Object:Announcement"}},
     true},
    // The registry of Debian 12 keeps the listeners of a client that ended.
    {"AReaderThatLeftTheBus",
     {{Op::Reset,
       "",
       "",
       {{":1.5", "Object:Announcement"}, {":1.5", "Object:StateChanged:Showing"}}},
      {Op::Vanished, ":1.5"}},
     false},
    {"AnotherClientLeaving",
     {{Op::Registered, ":1.5", "Object:Announcement"}, {Op::Vanished, ":1.7"}},
     true},
    {"AWholeClassListener", {{Op::Registered, ":1.8", "Object:"}}, true},
    {"AFreshListReplacesWhatWasKnown",
     {{Op::Registered, ":1.5", "Object:Announcement"}, {Op::Reset, "", "", {{":1.6", "Focus:"}}}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Stories, AnnouncementListenersStory, ::testing::ValuesIn(kStories),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::shell
