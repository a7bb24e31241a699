// The Debian package as built by cpack (the fixture packaging.build_deb):
// its files, its control fields and dependencies, and, in CI as root, a real
// installation on the machine with bryth-mock started from the installed place.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "toolprocess.h"

namespace {

namespace fs = std::filesystem;
using tooltest::ProgramResult;

const std::string kDesktopDir = "usr/share/applications";
const std::string kIconFile = "usr/share/icons/hicolor/scalable/apps/bryth.svg";
const std::vector<std::string> kSystemPath = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

std::vector<std::string> packagedPrograms() {
    return split(BRYTH_PACKAGED_PROGRAMS, ',');
}

bool packaged(const std::string& program) {
    const std::vector<std::string> programs = packagedPrograms();
    return std::find(programs.begin(), programs.end(), program) != programs.end();
}

bool hasGui() {
    return packaged("bryth") || packaged("bryth-mock");
}

// The path relative to "/" (the package's own paths have no leading slash).
std::string relative(const std::string& absolute) {
    return absolute.substr(1);
}

std::string packageFile() {
    std::vector<std::string> debs;
    for (const fs::directory_entry& e : fs::directory_iterator(BRYTH_DEB_DIR))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    return debs.size() == 1 ? debs[0] : "";
}

ProgramResult runTool(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> overrides = kSystemPath;
    overrides.insert(overrides.end(), extraEnv.begin(), extraEnv.end());
    // Tools are looked up like the shell would, in the system's folders.
    std::string path = argv[0];
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (access((dir + argv[0]).c_str(), X_OK) == 0) {
            path = dir + argv[0];
            break;
        }
    }
    return tooltest::run(path, argv, tooltest::environmentWith(overrides), 600);
}

bool succeeded(const ProgramResult& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The entries of one group of a desktop file or a systemd unit ("[Service]").
std::map<std::string, std::string> iniGroup(const std::string& text, const std::string& group) {
    std::map<std::string, std::string> entry;
    bool inGroup = false;
    for (const std::string& line : split(text, '\n')) {
        if (!line.empty() && line[0] == '[') {
            inGroup = line == group;
            continue;
        }
        const size_t equals = line.find('=');
        if (inGroup && equals != std::string::npos && line[0] != '#')
            entry[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entry;
}

class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        deb_ = packageFile();
        ASSERT_FALSE(deb_.empty()) << "no single package in " BRYTH_DEB_DIR;
    }
    std::string deb_;
};

TEST_F(DebianPackage, HoldsTheProgramsDesktopEntriesAndIcon) {
    tooltest::TempDir root;
    const ProgramResult unpacked = runTool({"dpkg", "-x", deb_, root.path()});
    ASSERT_TRUE(succeeded(unpacked)) << tooltest::describeStatus(unpacked.status) << unpacked.err;

    std::map<std::string, unsigned> expected;  // relative path -> permission bits
    for (const std::string& program : packagedPrograms())
        expected[relative(BRYTH_INSTALL_BINDIR "/" + program)] = 0755;
    for (const char* gui : {"bryth", "bryth-mock"})
        if (packaged(gui)) expected[kDesktopDir + "/" + gui + ".desktop"] = 0644;
    if (hasGui()) expected[kIconFile] = 0644;
    // The Python module and the shared library it loads (not executable, as
    // Debian wants its libraries).
    for (const std::string& file : split(BRYTH_PACKAGED_FILES, ','))
        expected[relative(file)] = 0644;
    for (const std::string& script : split(BRYTH_PACKAGED_SCRIPTS, ','))
        expected[relative(script)] = 0755;

    std::map<std::string, unsigned> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path())) {
        if (e.is_directory()) continue;
        struct stat st {};
        lstat(e.path().c_str(), &st);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path() << " is not a regular file";
        found[fs::relative(e.path(), root.path())] = st.st_mode & 07777;
    }
    EXPECT_EQ(found, expected) << "files and permission bits of the package";

    for (const char* gui : {"bryth", "bryth-mock"}) {
        if (!packaged(gui)) continue;
        SCOPED_TRACE(gui);
        const auto entry =
            iniGroup(tooltest::readFile(root.path() + "/" + kDesktopDir + "/" + gui + ".desktop"),
                     "[Desktop Entry]");
        EXPECT_EQ(entry.count("Name"), 1u);
        EXPECT_EQ(entry.count("Type") ? entry.at("Type") : "", "Application");
        EXPECT_EQ(entry.count("Exec") ? entry.at("Exec") : "",
                  BRYTH_INSTALL_BINDIR "/" + std::string(gui));
        EXPECT_EQ(entry.count("Icon") ? entry.at("Icon") : "", "bryth");
        EXPECT_EQ(entry.count("Terminal") ? entry.at("Terminal") : "", "false");
        const std::string categories = entry.count("Categories") ? entry.at("Categories") : "";
        EXPECT_NE(categories.find("Science;"), std::string::npos) << categories;
    }
    if (hasGui()) {
        const std::string icon = tooltest::readFile(root.path() + "/" + kIconFile);
        EXPECT_EQ(icon.rfind("<?xml", 0), 0u);
        EXPECT_NE(icon.find("<svg"), std::string::npos);
        EXPECT_NE(icon.find("</svg>"), std::string::npos);
    }
    // The recording service starts the installed recorder with the instance as
    // the experiment name, restarts it after a device failure, not after a
    // bad flag, and can be enabled.
    if (!std::string(BRYTH_PACKAGED_UNIT).empty()) {
        const std::string unit = tooltest::readFile(root.path() + BRYTH_PACKAGED_UNIT);
        const auto service = iniGroup(unit, "[Service]");
        EXPECT_EQ(service.count("ExecStart") ? service.at("ExecStart") : "",
                  BRYTH_INSTALL_BINDIR "/bryth-record --name %i --quiet");
        EXPECT_EQ(service.count("Restart") ? service.at("Restart") : "", "on-failure");
        EXPECT_EQ(
            service.count("RestartPreventExitStatus") ? service.at("RestartPreventExitStatus") : "",
            "2");
        const auto install = iniGroup(unit, "[Install]");
        EXPECT_EQ(install.count("WantedBy") ? install.at("WantedBy") : "", "multi-user.target");
    }
    // The unpacked programs are working binaries of this machine.
    if (packaged("nsrun")) {
        const std::string nsrun = root.path() + BRYTH_INSTALL_BINDIR "/nsrun";
        const ProgramResult usage = tooltest::run(nsrun, {nsrun}, tooltest::environmentWith({}));
        EXPECT_EQ(usage.err, nsrun + " /proc/PID/ns/FILE cmd args...\n");
        EXPECT_TRUE(WIFEXITED(usage.status) && WEXITSTATUS(usage.status) == 1);
    }
}

// A dependency field: for each entry, the package names of its alternatives.
std::vector<std::vector<std::string>> dependencies(const std::string& field) {
    std::vector<std::vector<std::string>> result;
    for (const std::string& entry : split(field, ',')) {
        std::vector<std::string> names;
        for (const std::string& alternative : split(entry, '|')) {
            const std::string name = trim(alternative);
            names.push_back(name.substr(0, name.find_first_of(" (")));
        }
        result.push_back(names);
    }
    return result;
}

std::string controlField(const std::string& deb, const std::string& name) {
    return trim(runTool({"dpkg-deb", "-f", deb, name}).out);
}

// For each shared library that `program` names itself (its NEEDED entries),
// the packages of this machine that hold a file of that name (a 32-bit
// variant may be among them).
std::map<std::string, std::set<std::string>> libraryOwners(const std::string& program) {
    std::map<std::string, std::set<std::string>> owners;
    const ProgramResult dynamic = runTool({"readelf", "-d", program});
    for (const std::string& line : split(dynamic.out, '\n')) {
        // " 0x...1 (NEEDED)  Shared library: [libQt5Widgets.so.5]"
        const size_t open = line.find("(NEEDED)");
        const size_t begin = line.find('[', open);
        if (open == std::string::npos || begin == std::string::npos) continue;
        const std::string soname = line.substr(begin + 1, line.find(']', begin) - begin - 1);
        std::set<std::string>& packages = owners[soname];
        // The programs share most libraries, and each query reads dpkg's whole
        // file database.
        static std::map<std::string, std::set<std::string>> known;
        if (known.count(soname)) {
            packages = known[soname];
            continue;
        }
        // "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6", owners comma-separated
        const ProgramResult owner = runTool({"dpkg-query", "-S", "*/" + soname});
        for (const std::string& ownerLine : split(owner.out, '\n')) {
            if (ownerLine.rfind("diversion", 0) == 0) continue;
            for (const std::string& n : split(ownerLine.substr(0, ownerLine.find(": ")), ',')) {
                const std::string name = trim(n);
                packages.insert(name.substr(0, name.find(':')));
            }
        }
        known[soname] = packages;
    }
    return owners;
}

TEST_F(DebianPackage, DeclaresTheDistributionsRuntimePackages) {
    EXPECT_EQ(controlField(deb_, "Package"), "bryth");
    EXPECT_EQ(controlField(deb_, "Version"), BRYTH_PACKAGE_VERSION);
    EXPECT_EQ(controlField(deb_, "Architecture"),
              trim(runTool({"dpkg", "--print-architecture"}).out));

    const auto depends = dependencies(controlField(deb_, "Depends"));
    std::set<std::string> declared;
    for (const auto& alternatives : depends) {
        ASSERT_FALSE(alternatives.empty());
        for (const std::string& name : alternatives) {
            declared.insert(name);
            EXPECT_TRUE(name.find("-dev") == std::string::npos &&
                        name.find("asan") == std::string::npos &&
                        name.find("ubsan") == std::string::npos)
                << name << " is not a runtime package";
        }
        // Every entry can be met from the distribution: here it is installed,
        // since the programs were built and run on this machine.
        bool installed = false;
        for (const std::string& name : alternatives)
            installed |=
                runTool({"dpkg-query", "-W", "-f=${Status}", name}).out.find(" installed") !=
                std::string::npos;
        EXPECT_TRUE(installed) << alternatives[0] << " is not a package of this machine";
    }

    // Each library the programs load is covered by a declared package.
    tooltest::TempDir root;
    ASSERT_TRUE(succeeded(runTool({"dpkg", "-x", deb_, root.path()})));
    for (const std::string& program : packagedPrograms()) {
        const auto owners = libraryOwners(root.path() + BRYTH_INSTALL_BINDIR "/" + program);
        EXPECT_FALSE(owners.empty()) << program << " names no shared library";
        for (const auto& [soname, packages] : owners) {
            bool covered = false;
            for (const std::string& p : packages) covered |= declared.count(p) == 1;
            EXPECT_TRUE(covered) << program << " needs " << soname << " of "
                                 << (packages.empty() ? "no package" : *packages.begin())
                                 << ", which is not declared";
        }
    }
    // procsweep kills through pkill.
    if (packaged("procsweep")) {
        EXPECT_EQ(declared.count("procps"), 1u);
    }
}

bool installedOnMachine(const std::string& package) {
    return runTool({"dpkg-query", "-W", "-f=${Status}", package}).out == "install ok installed";
}

// Installs the package on this machine, which only CI does as root, and
// starts bryth-mock from its installed place on the offscreen platform and
// the installed recorder until its queue can be attached to.
TEST_F(DebianPackage, InstallsAndStartsTheMockProgram) {
    const char* ci = std::getenv("CI");
    if (geteuid() != 0 || !ci || std::string(ci) != "true")
        GTEST_SKIP() << "installs a package on this machine: runs only as root with CI=true";
    BRYTH_REQUIRE_ISOLATION();
    if (!packaged("bryth-mock")) GTEST_SKIP() << "the package holds no bryth-mock";

    const bool wasInstalled = installedOnMachine("bryth");
    const std::vector<std::string> quiet = {"DEBIAN_FRONTEND=noninteractive"};
    ProgramResult install = runTool({"dpkg", "-i", deb_}, quiet);
    if (!succeeded(install)) {
        // Missing dependencies leave it unconfigured; apt brings them in.
        install = runTool({"apt-get", "-f", "install", "-y", "-q"}, quiet);
    }
    ASSERT_TRUE(installedOnMachine("bryth")) << tooltest::describeStatus(install.status) << "\n"
                                             << install.out << install.err;

    const std::string mock = BRYTH_INSTALL_BINDIR "/bryth-mock";
    ASSERT_EQ(access(mock.c_str(), X_OK), 0) << mock;
    {
        tooltest::TempDir home;
        const std::string runtime = home.path() + "/runtime";
        mkdir(runtime.c_str(), 0700);
        tooltest::Child program = tooltest::start(
            mock, {mock},
            tooltest::environmentWith({"HOME=" + home.path(),
                                       "XDG_CONFIG_HOME=" + home.path() + "/config",
                                       "XDG_DATA_HOME=" + home.path() + "/data",
                                       "XDG_CACHE_HOME=" + home.path() + "/cache",
                                       "XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen"}),
            false, home.path());

        // The queue exists from a run's Start on: the installed recorder
        // starts one at once.
        const std::string recorder = BRYTH_INSTALL_BINDIR "/bryth-record-mock";
        ASSERT_EQ(access(recorder.c_str(), X_OK), 0) << recorder;
        tooltest::Child recording = tooltest::start(
            recorder, {recorder, "--name", "installed", "--dir", home.path(), "--duration", "60"},
            tooltest::environmentWith({"HOME=" + home.path(),
                                       "XDG_CONFIG_HOME=" + home.path() + "/config",
                                       "XDG_RUNTIME_DIR=" + runtime}),
            false, home.path());
        const ProgramResult found =
            tooltest::run(QUEUETOOL_PATH, {"queuetool", "find", "bryth", "brythpeaks", "3000"},
                          tooltest::environmentWith({}));
        EXPECT_EQ(found.out, "found 0\n") << found.err;
        EXPECT_TRUE(program.running()) << "bryth-mock ended by itself";
        if (std::string(BRYTH_PACKAGED_FILES).find("python3") != std::string::npos) {
            // The installed module, with the installed library, attaches too.
            const ProgramResult python =
                runTool({"python3", "-c",
                         "import bryth; bryth.PeakQueue(timeout=10); print(bryth.__file__)"});
            EXPECT_EQ(python.out, "/usr/lib/python3/dist-packages/bryth/__init__.py\n")
                << python.err;
        }

        kill(recording.pid(), SIGTERM);
        if (recording.waitExit(30) == -1) recording.kill();
        kill(program.pid(), SIGTERM);
        if (program.waitExit(30) == -1) program.kill();
    }

    if (!wasInstalled) {
        const ProgramResult removal = runTool({"dpkg", "-r", "bryth"}, quiet);
        EXPECT_TRUE(succeeded(removal)) << removal.out << removal.err;
        EXPECT_NE(access(mock.c_str(), F_OK), 0) << mock << " left behind by the removal";
    }
}

}  // namespace
