// The Debian packages as built by cpack (the fixture packaging.build_deb):
// bryth-headless and bryth, their files, control fields, dependencies (no GUI
// library for bryth-headless), maintainer scripts and service units, and, in
// CI as root, a real installation on the machine with bryth-mock started from
// the installed place.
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

const std::string kHeadless = "bryth-headless";
const std::string kGui = "bryth";

std::vector<std::string> headlessPrograms() {
    return split(BRYTH_HEADLESS_PROGRAMS, ',');
}

std::vector<std::string> guiPrograms() {
    return split(BRYTH_GUI_PROGRAMS, ',');
}

std::vector<std::string> packagedPrograms() {
    std::vector<std::string> all = headlessPrograms();
    for (const std::string& program : guiPrograms()) all.push_back(program);
    return all;
}

// The programs of one package.
std::vector<std::string> programsOf(const std::string& package) {
    return package == kHeadless ? headlessPrograms() : guiPrograms();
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

// The package file "<package>_<version>_<arch>.deb"; empty when absent.
std::string packageFile(const std::string& package) {
    for (const fs::directory_entry& e : fs::directory_iterator(BRYTH_DEB_DIR))
        if (e.path().extension() == ".deb" &&
            e.path().filename().string().rfind(package + "_", 0) == 0)
            return e.path();
    return "";
}

// The packages this build makes: bryth only with the window programs.
std::vector<std::string> packages() {
    std::vector<std::string> names = {kHeadless};
    if (hasGui()) names.push_back(kGui);
    return names;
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
        for (const std::string& package : packages()) {
            debs_[package] = packageFile(package);
            ASSERT_FALSE(debs_[package].empty()) << "no " << package << " package in " BRYTH_DEB_DIR;
        }
        size_t debs = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(BRYTH_DEB_DIR))
            debs += e.path().extension() == ".deb";
        ASSERT_EQ(debs, packages().size()) << "other packages in " BRYTH_DEB_DIR;
    }
    // Unpacks both packages into `root` (as installing them would).
    void unpackAll(const tooltest::TempDir& root) {
        for (const auto& [package, deb] : debs_) {
            const ProgramResult unpacked = runTool({"dpkg", "-x", deb, root.path()});
            ASSERT_TRUE(succeeded(unpacked))
                << package << ": " << tooltest::describeStatus(unpacked.status) << unpacked.err;
        }
    }
    std::map<std::string, std::string> debs_;  // package -> file
};

// The files of one package with their permission bits, paths relative to "/".
std::map<std::string, unsigned> filesOf(const std::string& deb) {
    tooltest::TempDir root;
    const ProgramResult unpacked = runTool({"dpkg", "-x", deb, root.path()});
    EXPECT_TRUE(succeeded(unpacked)) << tooltest::describeStatus(unpacked.status) << unpacked.err;
    std::map<std::string, unsigned> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path())) {
        if (e.is_directory()) continue;
        struct stat st {};
        lstat(e.path().c_str(), &st);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path() << " is not a regular file";
        found[fs::relative(e.path(), root.path())] = st.st_mode & 07777;
    }
    return found;
}

TEST_F(DebianPackage, HoldsTheProgramsDesktopEntriesAndIcon) {
    std::map<std::string, unsigned> headless;  // relative path -> permission bits
    for (const std::string& program : headlessPrograms())
        headless[relative(BRYTH_INSTALL_BINDIR "/" + program)] = 0755;
    // The Python module, the shared library it loads (not executable, as
    // Debian wants its libraries) and the units.
    for (const std::string& file : split(BRYTH_PACKAGED_FILES, ','))
        headless[relative(file)] = 0644;
    for (const std::string& script : split(BRYTH_PACKAGED_SCRIPTS, ','))
        headless[relative(script)] = 0755;
    EXPECT_EQ(filesOf(debs_[kHeadless]), headless) << "files and permission bits of " << kHeadless;
    if (hasGui()) {
        std::map<std::string, unsigned> gui;
        for (const std::string& program : guiPrograms()) {
            gui[relative(BRYTH_INSTALL_BINDIR "/" + program)] = 0755;
            gui[kDesktopDir + "/" + program + ".desktop"] = 0644;
        }
        gui[kIconFile] = 0644;
        EXPECT_EQ(filesOf(debs_[kGui]), gui) << "files and permission bits of " << kGui;
    }

    tooltest::TempDir root;
    unpackAll(root);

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
    // The services start the installed programs as the user bryth, restart
    // them after a failure, not after a bad flag, and can be enabled; the
    // recorder notifies readiness, has a watchdog and records into its state
    // folder.
    for (const std::string& unitFile : split(BRYTH_PACKAGED_UNITS, ',')) {
        SCOPED_TRACE(unitFile);
        const std::string unit = tooltest::readFile(root.path() + unitFile);
        auto service = iniGroup(unit, "[Service]");
        const bool recorder = unitFile.find("bryth-record@") != std::string::npos;
        if (recorder) {
            EXPECT_EQ(service["ExecStart"],
                      BRYTH_INSTALL_BINDIR "/bryth-record --name %i --quiet --dir /var/lib/bryth/%i "
                                           "--rotate 1d --keep 30");
            EXPECT_EQ(service["Type"], "notify");
            EXPECT_FALSE(service["WatchdogSec"].empty());
            EXPECT_EQ(service["StateDirectory"], "bryth bryth/%i");
            EXPECT_EQ(service["StateDirectoryMode"], "0750");
            EXPECT_EQ(service["DeviceAllow"], "/dev/imon512e20 rw");
        } else {
            EXPECT_EQ(service["ExecStart"].rfind(BRYTH_INSTALL_BINDIR "/bryth-collect --mqtt ", 0),
                      0u)
                << service["ExecStart"];
            EXPECT_FALSE(service["EnvironmentFile"].empty());
        }
        EXPECT_EQ(service["User"], "bryth");
        EXPECT_EQ(service["Restart"], "on-failure");
        EXPECT_EQ(service["RestartPreventExitStatus"], "2");
        EXPECT_FALSE(iniGroup(unit, "[Unit]")["StartLimitBurst"].empty());
        EXPECT_EQ(iniGroup(unit, "[Install]")["WantedBy"], "multi-user.target");
    }
    // The unpacked programs are working binaries of this machine.
    if (packaged("nsrun")) {
        const std::string nsrun = root.path() + BRYTH_INSTALL_BINDIR "/nsrun";
        const ProgramResult usage = tooltest::run(nsrun, {nsrun}, tooltest::environmentWith({}));
        EXPECT_EQ(usage.err, nsrun + " /proc/PID/ns/FILE cmd args...\n");
        EXPECT_TRUE(WIFEXITED(usage.status) && WEXITSTATUS(usage.status) == 1);
    }
}

// The units' sandbox as the service manager rates it ("Overall exposure
// level"): at most 2.5 for the recorder and the collector.
TEST(ServiceUnits, ExposureIsAtMostTwoAndAHalf) {
    for (const std::string& unit : split(BRYTH_CONFIGURED_UNITS, ',')) {
        SCOPED_TRACE(unit);
        const ProgramResult rating =
            runTool({"systemd-analyze", "security", "--offline=yes", unit});
        const std::string marker = "Overall exposure level for ";
        const size_t at = rating.out.find(marker);
        ASSERT_NE(at, std::string::npos) << rating.out << rating.err;
        const size_t colon = rating.out.find(": ", at);
        ASSERT_NE(colon, std::string::npos) << rating.out;
        const double exposure = std::stod(rating.out.substr(colon + 2));
        EXPECT_LE(exposure, 2.5) << rating.out;
        EXPECT_GT(exposure, 0.0) << rating.out;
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
  for (const auto& [package, deb] : debs_) {
    SCOPED_TRACE(package);
    EXPECT_EQ(controlField(deb, "Package"), package);
    EXPECT_EQ(controlField(deb, "Version"), BRYTH_PACKAGE_VERSION);
    EXPECT_EQ(controlField(deb, "Architecture"),
              trim(runTool({"dpkg", "--print-architecture"}).out));

    const std::string dependsField = controlField(deb, "Depends");
    const auto depends = dependencies(dependsField);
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
        // Every entry can be met from the distribution (here it is installed,
        // since the programs were built and run on this machine), or is the
        // other package of this build.
        bool installed = alternatives[0] == kHeadless;
        for (const std::string& name : alternatives)
            installed |=
                runTool({"dpkg-query", "-W", "-f=${Status}", name}).out.find(" installed") !=
                std::string::npos;
        EXPECT_TRUE(installed) << alternatives[0] << " is not a package of this machine";
    }

    // No graphical library on a headless server; the window's package needs
    // exactly this build's headless package.
    if (package == kHeadless) {
        for (const std::string& name : declared)
            for (const char* gui : {"libqt5gui", "libqt5widgets", "libqt5printsupport",
                                    "libqcustomplot", "libx11", "libxcb", "libgl"})
                EXPECT_EQ(name.find(gui), std::string::npos) << name << " in " << dependsField;
    } else {
        EXPECT_NE(dependsField.find("bryth-headless (= " BRYTH_PACKAGE_VERSION ")"),
                  std::string::npos)
            << dependsField;
    }

    // Each library the programs load is covered by a declared package.
    tooltest::TempDir root;
    ASSERT_TRUE(succeeded(runTool({"dpkg", "-x", deb, root.path()})));
    for (const std::string& program : programsOf(package)) {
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
    // procsweep kills through pkill; the maintainer scripts use adduser.
    if (package == kHeadless) {
        if (packaged("procsweep")) {
            EXPECT_EQ(declared.count("procps"), 1u);
        }
        EXPECT_EQ(declared.count("adduser"), 1u);
    }
  }
}

// bryth-headless creates the system user and group bryth when configured
// (the scripts are checked here; CI installs them for real below).
TEST_F(DebianPackage, MaintainerScriptsCreateTheServiceUser) {
    tooltest::TempDir control;
    ASSERT_TRUE(succeeded(runTool({"dpkg-deb", "-e", debs_[kHeadless], control.path()})));
    const std::string postinst = control.path() + "/postinst";
    struct stat st {};
    ASSERT_EQ(stat(postinst.c_str(), &st), 0) << "no postinst";
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const ProgramResult syntax = runTool({"sh", "-n", postinst});
    EXPECT_TRUE(succeeded(syntax)) << syntax.err;
    const std::string text = tooltest::readFile(postinst);
    EXPECT_NE(text.find("adduser --quiet --system --ingroup bryth --home /var/lib/bryth"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("addgroup --quiet --system bryth"), std::string::npos) << text;
    // The home with the settings and the recordings is closed to other users.
    EXPECT_NE(text.find("install -d -o bryth -g bryth -m 0750 /var/lib/bryth"), std::string::npos)
        << text;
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

    const bool wasInstalled = installedOnMachine(kGui) || installedOnMachine(kHeadless);
    const std::vector<std::string> quiet = {"DEBIAN_FRONTEND=noninteractive"};
    ProgramResult install = runTool({"dpkg", "-i", debs_[kHeadless], debs_[kGui]}, quiet);
    if (!succeeded(install)) {
        // Missing dependencies leave it unconfigured; apt brings them in.
        install = runTool({"apt-get", "-f", "install", "-y", "-q"}, quiet);
    }
    ASSERT_TRUE(installedOnMachine(kGui) && installedOnMachine(kHeadless))
        << tooltest::describeStatus(install.status) << "\n"
        << install.out << install.err;
    // The service user and group exist, as system accounts.
    const ProgramResult user = runTool({"getent", "passwd", "bryth"});
    EXPECT_TRUE(succeeded(user)) << "no user bryth";
    const std::vector<std::string> fields = split(trim(user.out), ':');
    ASSERT_EQ(fields.size(), 7u) << user.out;
    EXPECT_LT(std::stoi(fields[2]), 1000) << user.out;
    EXPECT_EQ(fields[5], "/var/lib/bryth");
    struct stat home {};
    ASSERT_EQ(stat("/var/lib/bryth", &home), 0);
    EXPECT_EQ(home.st_mode & 0777, 0750u) << "the home of the services' user";
    EXPECT_EQ(home.st_uid, uid_t(std::stoul(fields[2])));
    EXPECT_TRUE(succeeded(runTool({"getent", "group", "bryth"}))) << "no group bryth";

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
        const ProgramResult removal = runTool({"dpkg", "-r", kGui, kHeadless}, quiet);
        EXPECT_TRUE(succeeded(removal)) << removal.out << removal.err;
        EXPECT_NE(access(mock.c_str(), F_OK), 0) << mock << " left behind by the removal";
    }
}

}  // namespace
