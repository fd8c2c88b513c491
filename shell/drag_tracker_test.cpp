/*
 * Plays scripted drags against a DragTracker and checks after every step what the page would hear,
 * silence included. Each case is a list of steps that is run in order on its own tracker. No timer
 * is involved: a settle step stands for the delay having passed and hands back a ticket saved from
 * an earlier leave step.
 */
#include "shell/drag_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlo {
namespace {

// A step of a drag as the backend reports it, and what the page must hear of it.
struct Step {
    // kSettle uses the ticket of the latest leave, kSettleOld the one before it.
    enum What { kMotion, kMotionWithoutFiles, kPaths, kLeave, kSettle, kSettleOld, kDrop } what;
    // Read only by kPaths steps; what the event must carry is in heard_paths.
    std::vector<std::string> paths = {};
    const char* heard = nullptr;  // event name, or nothing
    std::vector<std::string> heard_paths = {};
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The tickets can be followed by hand in "only the latest leave settles": the motion makes the
// generation 1, the paths leave it alone, and the two leaves return 2 and 3. Settling 2 is ignored
// and settling 3 reports drag-leave.
TEST(DragTracker, TellsThePageWhatADragDid) {
    const std::vector<std::string> both = {"/m/kick.wav", "/m/Drums"};
    const Case cases[] = {
        {"enter waits for the paths, then a drop",
         {{Step::kMotion},
          {Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kMotion},
          {Step::kDrop, {}, "drag-drop", both}}},
        {"the leave right before a drop is not a leave",
         {{Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kLeave},
          {Step::kDrop, {}, "drag-drop", both},
          {Step::kSettle}}},
        {"a leave with no drop after it is reported once settled",
         {{Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kLeave},
          {Step::kSettle, {}, "drag-leave", both},
          {Step::kPaths, {"/m/late.wav"}}}},
        {"coming back before the leave settles keeps the drag",
         {{Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kLeave},
          {Step::kMotion},
          {Step::kSettle},
          {Step::kDrop, {}, "drag-drop", both}}},
        {"only the latest leave settles",
         {{Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kLeave},
          {Step::kLeave},
          {Step::kSettleOld},
          {Step::kSettle, {}, "drag-leave", both}}},
        {"a leave before the paths arrived is not reported",
         {{Step::kMotion}, {Step::kLeave}, {Step::kSettle}, {Step::kPaths, both}}},
        {"a drag without files enters at once, with no paths",
         {{Step::kMotionWithoutFiles, {}, "drag-enter", {}},
          {Step::kLeave},
          {Step::kSettle, {}, "drag-leave", {}}}},
        {"the next drag starts empty",
         {{Step::kMotion},
          {Step::kPaths, both, "drag-enter", both},
          {Step::kDrop, {}, "drag-drop", both},
          {Step::kMotionWithoutFiles, {}, "drag-enter", {}},
          {Step::kDrop, {}, "drag-drop", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the file system: just this one path counts as a folder, so no case needs
        // real files.
        DragTracker tracker([](const std::string& path) { return path == "/m/Drums"; });
        uint64_t ticket = 0, old_ticket = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            std::optional<PageEvent> heard;
            switch (step.what) {
                case Step::kMotion:
                    heard = tracker.motion(true);
                    break;
                case Step::kMotionWithoutFiles:
                    heard = tracker.motion(false);
                    break;
                case Step::kPaths:
                    heard = tracker.paths_received(step.paths);
                    break;
                case Step::kLeave:
                    // Keeps the previous ticket before it is overwritten, so that a later
                    // kSettleOld step can present a stale one.
                    old_ticket = ticket;
                    ticket = tracker.leave();
                    break;
                case Step::kSettle:
                    heard = tracker.leave_settled(ticket);
                    break;
                case Step::kSettleOld:
                    heard = tracker.leave_settled(old_ticket);
                    break;
                case Step::kDrop:
                    heard = tracker.drop();
                    break;
            }
            // Silence is checked as strictly as an event, so a duplicate drag-enter on a second
            // motion fails here.
            if (step.heard == nullptr) {
                EXPECT_FALSE(heard.has_value()) << heard->event;
                continue;
            }
            ASSERT_TRUE(heard.has_value());
            EXPECT_EQ(heard->event, step.heard);
            // The expected folders follow from the expected paths: for both paths they hold just
            // /m/Drums, and for none they are an empty array, not null.
            json folders = json::array();
            for (const auto& p : step.heard_paths)
                if (p == "/m/Drums") folders.push_back(p);
            EXPECT_EQ(heard->payload, json({{"paths", step.heard_paths}, {"folders", folders}}));
        }
    }
}

}  // namespace
}  // namespace tavlo
