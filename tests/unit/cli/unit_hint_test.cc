/*
 * Checks the hint given when a volume's options need systemd units that are disabled. unitHint
 * asks systemctl through the ProcessRunner it is given, so a fake with a table of unit states
 * takes its place and no systemd is needed. The hint names the units and the command that enables
 * them; where a state is something other than disabled, or cannot be learned, the tests expect no
 * hint.
 */
#include "cli/unit_hint.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/system_error.h"

namespace kelvane::cli {
namespace {

// Answers `systemctl is-enabled UNIT` from a table, and keeps the calls.
class FakeSystemctl final : public ProcessRunner {
 public:
  explicit FakeSystemctl(std::map<std::string, std::string> states, bool missing = false)
      : states_(std::move(states)), missing_(missing) {}
  // The call is kept before missing_ can make it throw, so a failed launch is recorded too. The
  // unit is the last argument. As with the real systemctl, enabled exits with 0 and disabled with
  // 1, with the state on standard output. A unit that is not in the table gets an empty state and
  // an error, as when no manager answers.
  ProcessResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::string call = path;
    for (const std::string& a : arguments) call += " " + a;
    calls.push_back(call);
    if (missing_) throw errnoError(ENOENT, "spawn", path);
    const auto it = states_.find(arguments.back());
    if (it == states_.end()) return {1, "", "Failed to connect to bus"};
    return {it->second == "enabled" ? 0 : 1, it->second, ""};
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, std::string> states_;
  bool missing_;
};

Volume volumeWith(bool atLaunch, bool periodic) {
  VolumeOptions options;
  options.mountAtLaunch = atLaunch;
  options.periodicSyncEnabled = periodic;
  options.saveToDiskOnUnmount = true;
  return Volume(Uuid::random(), {8, SizeUnit::MB}, "/home/ana/Work", "Work", options, std::nullopt,
                VolumeBackend::tmpfs, false);
}

// Mounting at login needs the session service and periodic sync needs the timer. When both are
// disabled they go into one command, the service first.
TEST(UnitHint, NamesTheDisabledUnitsTheVolumeNeeds) {
  const std::string both =
      "'Work' will be mounted at login and synced periodically only once you "
      "run: systemctl --user enable --now kelvane-session.service "
      "kelvane-sync.timer";
  struct Case {
    const char* name;
    bool atLaunch, periodic;
    std::map<std::string, std::string> states;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"both disabled",
       true,
       true,
       {{"kelvane-session.service", "disabled"}, {"kelvane-sync.timer", "disabled"}},
       both},
      {"session only",
       true,
       false,
       {{"kelvane-session.service", "disabled"}},
       "'Work' will be mounted at login only once you run: systemctl --user enable --now "
       "kelvane-session.service"},
      {"timer disabled, session enabled",
       true,
       true,
       {{"kelvane-session.service", "enabled"}, {"kelvane-sync.timer", "disabled"}},
       "'Work' will be synced periodically only once you run: systemctl --user enable --now "
       "kelvane-sync.timer"},
      {"all enabled",
       true,
       true,
       {{"kelvane-session.service", "enabled"}, {"kelvane-sync.timer", "enabled"}},
       std::nullopt},
      {"masked on purpose", true, false, {{"kelvane-session.service", "masked"}}, std::nullopt},
      {"not installed", true, false, {{"kelvane-session.service", "not-found"}}, std::nullopt},
      {"no manager answers", true, true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSystemctl systemctl(c.states);
    EXPECT_EQ(unitHint(volumeWith(c.atLaunch, c.periodic), false, systemctl), c.hint) << c.name;
  }
}

TEST(UnitHint, AsksTheRightManagerOnlyWhenAsked) {
  FakeSystemctl root(std::map<std::string, std::string>{{"kelvane-session.service", "disabled"}});
  // true selects the system manager: there is no --user in the call or in the advice, and the text
  // says boot instead of login.
  EXPECT_EQ(unitHint(volumeWith(true, false), true, root),
            "'Work' will be mounted at boot only once you run: systemctl enable --now "
            "kelvane-session.service");
  EXPECT_EQ(root.calls,
            std::vector<std::string>{"/usr/bin/systemctl is-enabled kelvane-session.service"});

  FakeSystemctl none({});
  // With neither option on no unit matters, so systemctl is not even run.
  EXPECT_EQ(unitHint(volumeWith(false, false), false, none), std::nullopt);
  EXPECT_TRUE(none.calls.empty());

  FakeSystemctl missing({}, /*missing=*/true);
  // The ENOENT thrown by the runner must end as no hint, not as an error of the command.
  EXPECT_EQ(unitHint(volumeWith(true, true), false, missing), std::nullopt);
}

}  // namespace
}  // namespace kelvane::cli
