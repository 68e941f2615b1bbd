// Writing the PNG file: the file it is written through is never an existing
// file or a link, nothing of it is left behind, a replaced file keeps its
// permission bits, and targets that cannot be files get 79.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "export/png.h"
#include "base/fileOpen.h"
#include "tempFiles.h"

namespace {

namespace fs = std::filesystem;

const uint8_t kWhitePixel[4] = {255, 255, 255, 255};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool isPng(const fs::path& path) {
    return readAll(path).compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// A fresh folder for one case, removed again afterwards.
struct Folder {
    fs::path path;
    explicit Folder(const std::string& name) : path(tempPath("gcode-save-", name)) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Prepares a case's folder with an "out.png" of the permission bits `mode`.
std::function<void(const fs::path&)> existingTarget(int mode) {
    return [mode](const fs::path& d) {
        std::ofstream(d / "out.png") << "old";
        fs::permissions(d / "out.png", fs::perms(mode));
    };
}

}  // namespace

#ifndef _WIN32
TEST(SaveFile, TargetsAndAttacks) {
    const mode_t mask = umask(022);
    umask(mask);
    struct Case {
        const char* name;
        std::string target; // inside the case's folder
        std::function<void(const fs::path&)> prepare;
        unsigned code;
        std::set<std::string> namesAfter;
        int modeAfter; // of the target; -1: not checked
    };
    const std::string longName = std::string(251, 'a') + ".png"; // 255 bytes, the most a name may hold
    const Case cases[] = {
        // The old temporary name was "<target>.<pid>.tmp", opened through links:
        // planted as a link to a private file, that file came back a PNG.
        {"a link planted at the old temporary name",
         "out.png",
         [](const fs::path& d) {
             std::ofstream(d / "private") << "secret";
             fs::create_symlink(d / "private", d / ("out.png." + std::to_string(getpid()) + ".tmp"));
         },
         0,
         {"out.png", "private", "out.png." + std::to_string(getpid()) + ".tmp"},
         0666 & ~int(mask)},
        {"the target a link to a private file: the link is replaced",
         "out.png",
         [](const fs::path& d) {
             std::ofstream(d / "private") << "secret";
             fs::create_symlink(d / "private", d / "out.png");
         },
         0,
         {"out.png", "private"},
         0666 & ~int(mask)},
        {"a 255-byte name", longName, [](const fs::path&) {}, 0, {longName}, -1},
        {"a 0600 target keeps its mode", "out.png", existingTarget(0600), 0, {"out.png"}, 0600},
        {"a 0640 target keeps its mode", "out.png", existingTarget(0640), 0, {"out.png"}, 0640},
        {"a directory",
         "out.png",
         [](const fs::path& d) { fs::create_directory(d / "out.png"); },
         kPngCannotOpen,
         {"out.png"},
         -1},
        {"a name ending in a slash", "out.png/", [](const fs::path&) {}, kPngCannotOpen, {}, -1},
    };
    // Unnamed (Linux) and named (other systems, file systems without O_TMPFILE).
    for (const bool unnamed : {true, false}) {
        setUnnamedPendingFiles(unnamed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            Folder folder("targets");
            c.prepare(folder.path);
            const std::string target = (folder.path / c.target).string();
            EXPECT_EQ(savePng(target.c_str(), kWhitePixel, 1, 1), c.code);
            EXPECT_EQ(namesIn(folder.path), c.namesAfter);
            if (fs::exists(folder.path / "private")) {
                EXPECT_EQ(readAll(folder.path / "private"), "secret");
            }
            if (c.code == 0) {
                EXPECT_FALSE(fs::is_symlink(target));
                EXPECT_TRUE(isPng(target));
            }
            struct stat info;
            if (c.modeAfter >= 0 && stat(target.c_str(), &info) == 0) {
                EXPECT_EQ(int(info.st_mode & 0777), c.modeAfter);
            }
        }
    }
    setUnnamedPendingFiles(true);
    // The empty path names no file (it used to make a temporary file in the
    // working folder, fail to rename it and return 1002).
    Folder folder("empty");
    const fs::path before = fs::current_path();
    fs::current_path(folder.path);
    EXPECT_EQ(savePng("", kWhitePixel, 1, 1), kPngCannotOpen);
    fs::current_path(before);
    EXPECT_TRUE(namesIn(folder.path).empty());
}
#endif
