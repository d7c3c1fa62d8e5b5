/*
 * Tests the permission grant: a Grant names one window label, one origin and a set of operations,
 * and allows a call only when all three match. Operation names carry kShellPrefix and parse only
 * on an exact match.
 */
#include "shell/grant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::shell {
namespace {

const Grant kGrant{"main",
                   "vexmoor://app",
                   {Operation::WindowMinimize, Operation::WindowSetAlwaysOnTop,
                    Operation::EventListen, Operation::DialogOpen}};

TEST(Grant, AllowsOnlyItsOperationsForItsWindowAndOrigin) {
  struct Case {
    std::string_view name, window, origin;
    bool allowed;
  };
  // The origin must match exactly: the same host with a port added is refused.
  for (const auto& c : std::vector<Case>{
           {"shell:window.minimize", "main", "vexmoor://app", true},
           {"shell:window.set_always_on_top", "main", "vexmoor://app", true},
           {"shell:event.listen", "main", "vexmoor://app", true},
           {"shell:dialog.open", "main", "vexmoor://app", true},
           {"shell:window.close", "main", "vexmoor://app", false},
           {"shell:window.set_size", "main", "vexmoor://app", false},
           {"shell:dialog.save", "main", "vexmoor://app", false},
           {"shell:window.minimize", "other", "vexmoor://app", false},
           {"shell:window.minimize", "main", "https://example.com", false},
           {"shell:window.minimize", "main", "vexmoor://app:1", false},
       }) {
    auto op = parse_operation(c.name);
    ASSERT_TRUE(op) << c.name;
    EXPECT_EQ(kGrant.allows(*op, c.window, c.origin), c.allowed) << c.name << " " << c.window;
  }
}

TEST(Grant, KnowsEachNameExactly) {
  // Walks the enum values from zero up to DialogSave; each name must carry the prefix and parse
  // back to the same value.
  for (int i = 0; i <= static_cast<int>(Operation::DialogSave); ++i) {
    auto op = static_cast<Operation>(i);
    auto name = operation_name(op);
    ASSERT_TRUE(name.starts_with(kShellPrefix)) << i;
    EXPECT_EQ(parse_operation(name), op) << name;
  }
  // Changed case, a trailing space, a missing prefix, an empty remainder and unknown names all
  // fail to parse.
  for (std::string_view unknown : {"shell:window.Minimize", "shell:window.minimize ",
                                   "window.minimize", "shell:", "shell:app.version"}) {
    EXPECT_FALSE(parse_operation(unknown)) << unknown;
  }
}

TEST(Grant, RefusalNamesTheOperationAndTheWindow) {
  auto msg = refusal_message("shell:window.set_title", "main");
  EXPECT_NE(msg.find("shell:window.set_title"), std::string::npos);
  // The window label appears in quotes.
  EXPECT_NE(msg.find("\"main\""), std::string::npos);
}

}  // namespace
}  // namespace vx::shell
