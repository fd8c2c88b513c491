// The folders are layers: base/ at the floor, the domain modules above it, the shell on top.
// A domain that reached into the shell, or a cycle between folders, would drag the command
// registry and the window into code a second platform reuses unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// Every folder of ours that code includes from; subfolders belong to their top folder's layer
// (shell/commands and shell/gtk are the shell).
const std::vector<std::string> kFolders = {"base",          "engine",      "audio",  "checkpoints",
                                           "conversations", "environment", "signin", "shell"};
// The folders held to the rule against including the shell. A new domain has to go into kFolders
// as well: that list decides what is scanned and which include targets count, this one only who
// may not reach the shell.
const std::set<std::string> kDomains = {"audio",  "checkpoints", "conversations",
                                        "engine", "environment", "signin"};

struct Include {
    std::string file;    // as seen from the root
    std::string target;  // the quoted path
};

// Folder -> folder it includes from -> the includes that make that edge.
using FolderGraph = std::map<std::string, std::map<std::string, std::vector<Include>>>;

// Reads the files as plain lines without running the preprocessor, so an include under an #if
// counts too. Includes within one top folder, and those whose first folder is not in kFolders,
// make no edge.
FolderGraph include_graph(const fs::path& root) {
    // Anchored to the start of the line, so an include behind // does not match, while spaces
    // around the # do. Group 1 is the whole path and group 2 its first folder:
    // "shell/commands/c.h" gives "shell". A quoted name with no slash, such as "tavlo_settings.h",
    // is passed over.
    static const std::regex include(R"re(^\s*#\s*include\s*"(([^"/]+)/[^"]*)")re");
    const std::set<std::string> ours(kFolders.begin(), kFolders.end());
    FolderGraph graph;
    for (const auto& folder : kFolders) {
        // Indexing alone makes the entry, so a folder with no edges is still a node of the graph.
        graph[folder];
        // Iterating a folder that does not exist would throw, and the planted trees below hold
        // only a few of the folders.
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(entry.path());
            std::string line;
            std::smatch match;
            while (std::getline(in, line)) {
                if (!std::regex_search(line, match, include)) continue;
                const std::string target_folder = match[2];
                if (target_folder == folder || !ours.contains(target_folder)) continue;
                graph[folder][target_folder].push_back(
                    {fs::relative(entry.path(), root).generic_string(), match[1]});
            }
        }
    }
    return graph;
}

// One cycle as "a -> b -> a", or nothing.
std::optional<std::string> find_cycle(const FolderGraph& graph) {
    // A folder not met yet reads as 0, the value operator[] gives a new entry.
    std::map<std::string, int> state;  // 1: on the current path, 2: done
    std::vector<std::string> path;
    std::optional<std::string> cycle;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        if (const auto it = graph.find(node); it != graph.end()) {
            for (const auto& [next, _] : it->second) {
                if (cycle) return;
                // Meeting a folder that is still on the path closes a cycle. The text starts at
                // that folder, not at the start of the path: with a, b, c on the path and an edge
                // from c to b, it reads "b -> c -> b".
                if (state[next] == 1) {
                    std::string text;
                    for (auto at = std::find(path.begin(), path.end(), next); at != path.end();
                         ++at) {
                        text += *at + " -> ";
                    }
                    cycle = text + next;
                    return;
                }
                if (state[next] == 0) visit(next);
            }
        }
        // Reached only when no cycle came up below this node. Marked 2, it is not walked again
        // when another folder leads to it.
        path.pop_back();
        state[node] = 2;
    };
    // One start may not reach every folder, so each unvisited one gets its turn. The map is
    // sorted, which fixes where a cycle's text begins: engine comes before environment.
    for (const auto& [node, _] : graph) {
        if (state[node] == 0) visit(node);
        if (cycle) break;
    }
    return cycle;
}

// Every break of the layering, one line each.
std::vector<std::string> layering_violations(const fs::path& root) {
    const FolderGraph graph = include_graph(root);
    std::vector<std::string> out;
    for (const auto& [folder, edges] : graph) {
        for (const auto& [target, includes] : edges) {
            // Edges inside a folder were never recorded, so whatever edge base has leads out of it
            // and is broken. One domain may include another; such edges matter only to the cycle
            // search.
            const bool broken =
                folder == "base" || (kDomains.contains(folder) && target == "shell");
            if (!broken) continue;
            for (const auto& i : includes) {
                out.push_back(i.file + " includes " + i.target +
                              (folder == "base" ? ": base/ includes only base/"
                                                : ": a domain never includes the shell"));
            }
        }
    }
    // The search stops at its first cycle, so a second one shows up only once the first is gone.
    if (auto cycle = find_cycle(graph)) out.push_back("folders include each other: " + *cycle);
    return out;
}

// Comparing with an empty list, rather than testing for emptiness, makes a failure print the
// offending includes.
TEST(Layering, TheTreeKeepsItsLayers) {
    EXPECT_EQ(layering_violations(TAVLO_SOURCE_DIR), std::vector<std::string>{});
}

TEST(Layering, PlantedViolationsAreNamed) {
    struct File {
        std::string path;
        std::string text;
    };
    struct Case {
        std::string label;
        std::vector<File> files;
        std::vector<std::string> violations;
    };
    // Expected lines follow the sorted order of folders and targets. Files within one edge come in
    // the directory iterator's order, which is unspecified, so no case plants two broken includes
    // on the same edge.
    const std::vector<Case> cases = {
        {"layered",
         {{"base/a.h", "#include <vector>\n#include \"base/b.h\"\n#include \"tavlo_settings.h\"\n"},
          {"engine/e.cpp", "#include \"base/a.h\"\n#include \"audio/w.h\"\n"},
          {"shell/commands/c.cpp", "#include \"engine/e.h\"\n#include \"shell/x.h\"\n"}},
         {}},
        {"base reaching up",
         {{"base/a.cpp", "  #  include \"engine/e.h\"\n"}},
         {"base/a.cpp includes engine/e.h: base/ includes only base/"}},
        {"domain including the shell, from a test too",
         {{"signin/s.h", "#include \"shell/command_registry.h\"\n"},
          {"engine/e_test.cpp", "#include \"shell/shell_test_support.h\"\n"}},
         {"engine/e_test.cpp includes shell/shell_test_support.h: a domain never includes the "
          "shell",
          "signin/s.h includes shell/command_registry.h: a domain never includes the shell"}},
        {"cycle between domains",
         {{"engine/e.cpp", "#include \"environment/f.h\"\n"},
          {"environment/f_test.cpp", "#include \"engine/t.h\"\n"}},
         {"folders include each other: engine -> environment -> engine"}},
        {"comments and other files do not count",
         {{"engine/e.cpp", "// #include \"shell/x.h\"\n"},
          {"engine/notes.md", "#include \"shell/x.h\"\n"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir root;
        for (const auto& f : c.files) testing::write_file(root / f.path, f.text);
        EXPECT_EQ(layering_violations(root.path()), c.violations);
    }
}

}  // namespace
}  // namespace tavlo
