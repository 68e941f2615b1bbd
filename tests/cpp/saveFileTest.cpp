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
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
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
        // The file used to be written, then its link failed: 1002, as if the disk had.
        {"a 256-byte name", "a" + longName, [](const fs::path&) {}, kPngCannotOpen, {}, -1},
        // The name is replaced; the other name keeps the old bytes.
        {"a target with a second hard link",
         "out.png",
         [](const fs::path& d) {
             std::ofstream(d / "private") << "secret";
             fs::create_hard_link(d / "private", d / "out.png");
         },
         0,
         {"out.png", "private"},
         -1},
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

// Targets that are not files: a character device, a FIFO or a socket is
// written through (as root, /dev/null became a 7,508-byte file; as anyone
// else -o /dev/null failed with 79); a FIFO without a reader does not wait;
// a block device is refused with its own code.
TEST(SaveFile, DevicesFifosAndSockets) {
    Folder folder("devices");
    const fs::path d = folder.path;
    const auto save = [&](const fs::path& target) { return savePng(target.string().c_str(), kWhitePixel, 1, 1); };
    // Reads everything that one writer sends through `open`, on a thread.
    const auto readAllOn = [](std::function<int()> open) {
        return std::async(std::launch::async, [open] {
            const int fd = open();
            std::string bytes;
            char chunk[4096];
            for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, size_t(n));
            if (fd >= 0) close(fd);
            return bytes;
        });
    };

    // The null device: through a link to the machine's, and as a node of its
    // own where that can be made (as root), never /dev/null itself, which a
    // fault here would replace.
    struct stat info;
    fs::create_symlink("/dev/null", d / "null.png");
    EXPECT_EQ(save(d / "null.png"), 0u);
    EXPECT_TRUE(fs::is_symlink(d / "null.png"));  // written through, not replaced
    ASSERT_EQ(stat("/dev/null", &info), 0);
    if (mknod((d / "null-node.png").c_str(), S_IFCHR | 0666, info.st_rdev) == 0) {
        EXPECT_EQ(save(d / "null-node.png"), 0u);
        ASSERT_EQ(lstat((d / "null-node.png").c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }

    ASSERT_EQ(mkfifo((d / "fifo.png").c_str(), 0600), 0);
    EXPECT_EQ(save(d / "fifo.png"), kPngCannotOpen);  // no reader: at once
    // With a reader (opened without waiting for a writer; the PNG fits the pipe's buffer).
    auto fromFifo = readAllOn([reader = open((d / "fifo.png").c_str(), O_RDONLY | O_NONBLOCK), &save, &d] {
        EXPECT_EQ(save(d / "fifo.png"), 0u);
        const int flags = fcntl(reader, F_GETFL);
        fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
        return reader;
    });
    EXPECT_EQ(fromFifo.get().compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (d / "socket.png").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    auto fromSocket = readAllOn([&] { return accept(listener, nullptr, nullptr); });
    EXPECT_EQ(save(d / "socket.png"), 0u);
    EXPECT_EQ(fromSocket.get().compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    close(listener);

    // A block device node for a loop device that is not set up: opened by
    // mistake, it would fail rather than write over a disk. Needs root.
    if (mknod((d / "disk.png").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0) {
        EXPECT_EQ(save(d / "disk.png"), kPngNotWritable);
        ASSERT_EQ(lstat((d / "disk.png").c_str(), &info), 0);
        EXPECT_TRUE(S_ISBLK(info.st_mode));
    }
    // Nothing was created beside them.
    for (const std::string& name : namesIn(d)) {
        EXPECT_TRUE(name == "null.png" || name == "null-node.png" || name == "fifo.png" || name == "socket.png" ||
                    name == "disk.png")
            << name;
    }
}
#endif
