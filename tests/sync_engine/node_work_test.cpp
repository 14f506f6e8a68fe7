/*
 * Exercises how changer works and their prompts start, stay alive and end in the tree of works
 * under the supervisor. The tests ask the supervisor for works or prompts on the loop thread, let
 * the loop turn, then check what is left open or which records were published on the hub.
 * Subscriptions are opened before the action under test, and a later drain yields only what has
 * gathered since the one before it.
 */
#include <gtest/gtest.h>

#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

using NodeWorkTest = NodesTest;

template <class R>
int node_records_of(const std::vector<HubRecordPtr>& records) {
    int n = 0;
    // A record of another type casts to null, so the comparison adds 0 for it and 1 for a match.
    for (const auto& r : records) n += dynamic_cast<const R*>(r.get()) != nullptr;
    return n;
}

std::shared_ptr<FailedUploadPrompt> node_upload_prompt(std::int64_t id, std::string name) {
    return make_prompt<FailedUploadPrompt>({.node_id = id, .fs_name = std::move(name)});
}

TEST_F(NodeWorkTest, AnEqualPromptIsReturnedAndNotPublishedTwice) {
    auto sub = loop.call([&] { return syncer->hub().subscribe<PromptAdded>(); });
    std::shared_ptr<FailedUploadPrompt> first, second, other;
    loop.call([&] {
        auto s = sup();
        first = s->add_prompt(node_upload_prompt(f, "f.txt"));
        second = s->add_prompt(node_upload_prompt(f, "f.txt"));
        other = s->add_prompt(node_upload_prompt(f, "other.txt"));
    });
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // Three calls give two records, because the second call got the first prompt back.
    EXPECT_EQ(loop.run(drain(&sub)).size(), 2u);
    EXPECT_EQ(prompts_on<FailedUploadPrompt>(*sup()).size(), 2u);

    // Once answered, an equal prompt is a new question.
    loop.call([&] { first->retry(); });
    loop.run(turns(5));
    auto again = loop.call([&] { return sup()->add_prompt(node_upload_prompt(f, "f.txt")); });
    EXPECT_NE(again, first);
    // The earlier drain emptied the subscription, so only the record of the new prompt is counted.
    EXPECT_EQ(loop.run(drain(&sub)).size(), 1u);
}

TEST_F(NodeWorkTest, AnOpenPromptKeepsItsNodeWorkAliveAndFlagsItsAncestors) {
    auto sub = loop.call([&] { return syncer->hub().subscribe<NodeWorkUpdate>(); });
    std::shared_ptr<ChangeSyncedItem> folder, top;
    std::shared_ptr<Prompt> prompt;
    loop.call([&] {
        folder = sup()->get_changer_work(a);
        // Asking for the work of a also made the one of the main folder above it, so a plain
        // lookup finds it.
        top = sup()->find_changer_work(NODES_MAIN);
        prompt = folder->add_prompt(node_upload_prompt(f, "f.txt"));
    });
    ASSERT_TRUE(folder && top);
    pass(60);
    // Nothing but the prompt holds the folder's work, and it is still there.
    EXPECT_FALSE(folder->task().done());
    EXPECT_EQ(loop.call([&] { return sup()->find_changer_work(a); }), folder);
    EXPECT_TRUE(loop.call([&] { return top->has_prompt() && sup()->has_prompt(); }));
    // Looking up creates nothing: b was never asked for and has no work.
    EXPECT_FALSE(loop.call([&] { return sup()->find_changer_work(b) != nullptr; }));
    auto before = loop.run(drain(&sub));
    // One PromptChanged for each of folder, root and supervisor, then PromptAdded.
    EXPECT_EQ(node_records_of<PromptChanged>(before), 3);
    EXPECT_EQ(node_records_of<PromptAdded>(before), 1);

    // The answer removes the last hold: the works of the folder and the root both end, and the
    // prompt flag changes back on the same three holders as before.
    loop.call([&] { prompt->retry(); });
    loop.run(turns(20));
    EXPECT_TRUE(folder->task().done());
    EXPECT_TRUE(top->task().done());
    EXPECT_FALSE(loop.call([&] { return sup()->has_prompt(); }));
    EXPECT_TRUE(loop.call([&] { return sup()->is_idle(); }));
    auto after = loop.run(drain(&sub));
    EXPECT_EQ(node_records_of<PromptChanged>(after), 3);
    EXPECT_EQ(node_records_of<PromptDone>(after), 1);
    EXPECT_EQ(node_records_of<WorkDone>(after), 2);
    EXPECT_TRUE(logs.has("Prompt done: FailedUploadPrompt(node_id=" + std::to_string(f) +
                         ", fs_name='f.txt') chosen option=RETRY"));
}

TEST_F(NodeWorkTest, SubWorksCarryTheirOriginAndAreAnnounced) {
    auto sub = loop.call([&] { return syncer->hub().subscribe<WorkAdded, WorkDone>(); });
    auto [top_origin, folder_origin, file_origin] = loop.call([&] {
        // Only the file's work is requested; those of its folder and of the main folder come with
        // it and are then looked up.
        auto file = sup()->get_changer_work(f);
        auto folder = sup()->find_changer_work(a);
        auto top = sup()->find_changer_work(NODES_MAIN);
        return std::make_tuple(top->origin_path(), folder->origin_path(), file->origin_path());
    });
    EXPECT_EQ(top_origin, root);
    EXPECT_EQ(folder_origin, root);
    EXPECT_EQ(file_origin, root);
    loop.run(turns(20));
    std::vector<std::string> added, done;
    for (const auto& r : loop.run(drain(&sub))) {
        if (auto w = dynamic_cast<const WorkAdded*>(r.get()))
            added.push_back(w->name + (w->is_supervisor() ? "@sup" : ""));
        if (auto w = dynamic_cast<const WorkDone*>(r.get())) done.push_back(w->name);
    }
    // Parents are announced before their children; for the endings only the number is checked, not
    // the order.
    EXPECT_EQ(added, (std::vector<std::string>{root + "@sup", "a", "f.txt"}));
    EXPECT_EQ(done.size(), 3u);
}

TEST_F(NodeWorkTest, ClearingChildPromptsCancelsOnlyThoseAboutThatChild) {
    loop.call([&] {
        // The four prompts share a node id and differ in type, action or name. Clearing x removes
        // the upload and the move that name x; the rename stays although its name matches, and the
        // move of y stays because its name differs.
        auto s = sup();
        s->add_prompt(make_prompt<CloudPermissionErrorPrompt>(
            {.node_id = f, .action = "upload", .name = "x", .parent_name = std::nullopt}));
        s->add_prompt(make_prompt<CloudPermissionErrorPrompt>(
            {.node_id = f, .action = "rename", .name = "x", .parent_name = std::nullopt}));
        s->add_prompt(make_prompt<ResourceLockedErrorPrompt>(
            {.node_id = f, .action = "move", .name = "x", .parent_name = std::nullopt}));
        s->add_prompt(make_prompt<ResourceLockedErrorPrompt>(
            {.node_id = f, .action = "move", .name = "y", .parent_name = std::nullopt}));
        s->clear_child_prompts("x");
    });
    // The cancelled prompts get some turns of the loop to finish before the remaining ones are
    // read.
    loop.run(turns(10));
    auto left_permission = prompts_on<CloudPermissionErrorPrompt>(*sup());
    auto left_locked = prompts_on<ResourceLockedErrorPrompt>(*sup());
    ASSERT_EQ(left_permission.size(), 1u);
    EXPECT_EQ(left_permission[0]->f.action, "rename");
    ASSERT_EQ(left_locked.size(), 1u);
    EXPECT_EQ(left_locked[0]->f.name, "y");
    EXPECT_TRUE(logs.has_prefix("Prompt cancelled: CloudPermissionErrorPrompt"));
}

}  // namespace
}  // namespace orvane::sync::testing
