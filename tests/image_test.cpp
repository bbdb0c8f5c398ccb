// The container image (scripts/image.sh): the same binary gives the same bytes whatever the
// build's moment, umask or the input's own time, the layout's descriptors agree with the blobs,
// the layer holds exactly the runtime files with fixed owners and times, and the image, run with
// runc, relays the demo's completion and runs as its unprivileged user in the host's network;
// an image of the x86-64 and arm64 connectors lists both platforms, and runs as this machine's.
// Also: the static connector needs no dynamic loader at all.
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "portable.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string imageScript = std::string(CONNECTOR_SOURCE_DIR) + "/scripts/image.sh";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string sha256Of(const std::string& command) {
    auto r = shell(command + " | sha256sum");
    return r.status == 0 ? "sha256:" + r.out.substr(0, 64) : "(" + r.err + ")";
}

// The "name=value" lines a script printed, and its error output as "error" when it failed.
std::map<std::string, std::string> factsOf(const shellResult& r) {
    std::map<std::string, std::string> facts;
    for (const auto& l : lines(r.out)) {
        auto eq = l.find('=');
        if (eq != std::string::npos) facts[l.substr(0, eq)] = l.substr(eq + 1);
    }
    if (r.status != 0) facts["error"] = r.err;
    return facts;
}

// The facts of a layout, read with Python's JSON module: "name=value" lines.
std::map<std::string, std::string> layoutFacts(const fs::path& layout) {
    auto r = shell("python3 - " + shellQuoted(layout) + R"py( <<'EOF'
import json, os, sys
root = sys.argv[1]
def path(d): return os.path.join(root, "blobs", *d.split(":", 1))
index = json.load(open(os.path.join(root, "index.json")))
print("oci-layout=" + json.load(open(os.path.join(root, "oci-layout")))["imageLayoutVersion"])
print("manifests=%d" % len(index["manifests"]))
m = index["manifests"][0]
print("manifest=" + m["digest"])
print("manifest.size.ok=%s" % (os.path.getsize(path(m["digest"])) == m["size"]))
manifest = json.load(open(path(m["digest"])))
c, layers = manifest["config"], manifest["layers"]
print("config.size.ok=%s" % (os.path.getsize(path(c["digest"])) == c["size"]))
print("layers=%d" % len(layers))
print("layer=" + path(layers[0]["digest"]))
print("layer.mediaType=" + layers[0]["mediaType"])
print("layer.size.ok=%s" % (os.path.getsize(path(layers[0]["digest"])) == layers[0]["size"]))
image = json.load(open(path(c["digest"])))
print("created=" + image.get("created", "(none)"))
print("os=" + image["os"])
print("diff_ids=" + ",".join(image["rootfs"]["diff_ids"]))
cfg = image["config"]
print("User=" + cfg.get("User", ""))
print("Entrypoint=" + json.dumps(cfg.get("Entrypoint")))
print("Env=" + json.dumps(cfg.get("Env")))
EOF
)py");
    return factsOf(r);
}

// Every file under `dir` whose name is not the SHA-256 of its bytes.
std::vector<std::string> misnamedBlobs(const fs::path& dir) {
    std::vector<std::string> bad;
    for (const auto& e : fs::directory_iterator(dir / "blobs/sha256")) {
        auto sum = sha256Of("cat " + shellQuoted(e.path()));
        if (sum != "sha256:" + e.path().filename().string()) bad.push_back(e.path().string());
    }
    return bad;
}

// The certificates of PEM files, each as the SHA-256 of its DER bytes, sorted, one a line: the
// same text for two bundles that trust the same roots, whatever their order or layout.
std::string certificatesOf(const std::vector<fs::path>& files) {
    std::string args;
    for (const auto& f : files)
        args += " " + shellQuoted(f);
    auto r = shell("python3 - " + args + R"py( <<'EOF'
import base64, hashlib, re, sys
found = []
for name in sys.argv[1:]:
    text = open(name).read()
    for block in re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S):
        found.append(hashlib.sha256(base64.b64decode("".join(block.split()))).hexdigest())
print("\n".join(sorted(found)))
EOF
)py");
    return r.status == 0 ? r.out : "(" + r.err + ")";
}

// What tells two lists of certificatesOf apart: "-" before each line only `want` has, "+" before
// each only `got` has; empty when they are the same.
std::string certificateDifference(const std::string& want, const std::string& got) {
    std::string out;
    const auto w = lines(want), g = lines(got);
    std::vector<std::string> only;
    std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(only));
    for (const auto& l : only)
        out += "-" + l + "\n";
    only.clear();
    std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(only));
    for (const auto& l : only)
        out += "+" + l + "\n";
    if (out.empty() && w.size() != g.size()) out = "the same certificates, not as often\n";
    return out;
}

// The root certificates Debian's ca-certificates package ships, as dpkg lists its files.
std::vector<fs::path> packageRoots() {
    std::vector<fs::path> out;
    auto r = shell("dpkg-query -L ca-certificates");
    for (const auto& l : lines(r.out))
        if (l.starts_with("/usr/share/ca-certificates/mozilla/") && l.ends_with(".crt"))
            out.push_back(l);
    return out;
}

void requireRunc() {
    if (geteuid() != 0) GTEST_SKIP() << "running containers with runc needs root";
    ASSERT_EQ(shell("command -v runc").status, 0)
        << "runc is not installed (scripts/install-deps.sh test installs it)";
}

// The machine an ELF file is for (EM_X86_64, EM_AARCH64), or EM_NONE when it is no 64-bit ELF.
uint16_t elfMachine(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return EM_NONE;
    return eh.e_machine;
}

// This machine's architecture as images name it.
std::string hostArch() {
    auto m = shell("uname -m").out;
    if (m == "x86_64\n") return "amd64";
    if (m == "aarch64\n") return "arm64";
    return m;
}

// A static connector of a multi-platform image.
struct platform {
    std::string arch;     // as images name it: "amd64", "arm64"
    std::string variant;  // the config's and the index's "variant", or "(none)"
    uint16_t elfMachine;  // what its ELF header names
    std::string strip;    // the strip for its executables
    fs::path exe;
};

// Both static connectors, amd64 then arm64: the x86-64 one as the other packaging tests take
// it, the arm64 one from $CONNECTOR_STATIC_ARM64_EXE. Skips the test without either.
void staticConnectorsOfBothPlatforms(std::vector<platform>& both) {
    const char* arm = std::getenv("CONNECTOR_STATIC_ARM64_EXE");
    if (!arm || !*arm)
        GTEST_SKIP() << "no arm64 static connector: CONNECTOR_STATIC_ARM64_EXE is not set";
    ASSERT_EQ(access(arm, X_OK), 0)
        << "CONNECTOR_STATIC_ARM64_EXE names " << arm << ", which is not an executable file";
    std::string why;
    auto amd = staticConnector(why);
    if (!amd) GTEST_SKIP() << why;
    std::vector<platform> found = {
        {"amd64", "(none)", EM_X86_64, "x86_64-linux-gnu-strip", *amd},
        {"arm64", "v8", EM_AARCH64, "aarch64-linux-gnu-strip", arm}};
    for (const auto& p : found)
        ASSERT_EQ(elfMachine(p.exe), p.elfMachine) << p.exe << " is not for " << p.arch;
    both = found;
}

// `bash image.sh ARGS...`, each argument quoted.
std::string imageCommand(const std::vector<fs::path>& args) {
    std::string line = "bash " + shellQuoted(imageScript);
    for (const auto& a : args)
        line += " " + shellQuoted(a);
    return line;
}

// The facts of a multi-platform layout, read with Python's JSON module: "name=value" lines,
// those of each image after its architecture ("arm64.config.architecture=arm64"), and for each
// entry of Docker's manifest.json, "load.TAGS=" the architecture of the image it names.
std::map<std::string, std::string> platformFacts(const fs::path& layout) {
    auto r = shell("python3 - " + shellQuoted(layout) + R"py( <<'EOF'
import json, os, sys
root = sys.argv[1]
def path(d): return os.path.join(root, "blobs", *d.split(":", 1))
def size_ok(d): return os.path.getsize(path(d["digest"])) == d["size"]
entries = json.load(open(os.path.join(root, "index.json")))["manifests"]
print("entries=%d" % len(entries))
top = entries[0]
print("top.mediaType=" + top["mediaType"])
print("top.digest=" + top["digest"])
print("top.size.ok=%s" % size_ok(top))
print("top.name=" + top["annotations"]["io.containerd.image.name"])
print("top.ref=" + top["annotations"]["org.opencontainers.image.ref.name"])
index = json.load(open(path(top["digest"])))
print("index.mediaType=" + index["mediaType"])
print("platforms=" + ",".join(m["platform"]["architecture"] for m in index["manifests"]))
named = {}
for m in index["manifests"]:
    p = m["platform"]
    a = p["architecture"]
    print(f"{a}.mediaType=" + m["mediaType"])
    print(f"{a}.os=" + p["os"])
    print(f"{a}.variant=" + p.get("variant", "(none)"))
    print(f"{a}.manifest=" + m["digest"])
    print(f"{a}.size.ok=%s" % size_ok(m))
    manifest = json.load(open(path(m["digest"])))
    c, layers = manifest["config"], manifest["layers"]
    print(f"{a}.config.size.ok=%s" % size_ok(c))
    print(f"{a}.layers=%d" % len(layers))
    print(f"{a}.layer=" + path(layers[0]["digest"]))
    print(f"{a}.layer.size.ok=%s" % size_ok(layers[0]))
    config = json.load(open(path(c["digest"])))
    print(f"{a}.config.architecture=" + config["architecture"])
    print(f"{a}.config.variant=" + config.get("variant", "(none)"))
    print(f"{a}.config.os=" + config["os"])
    named[a] = ("blobs/" + c["digest"].replace(":", "/"),
                ["blobs/" + l["digest"].replace(":", "/") for l in layers])
for e in json.load(open(os.path.join(root, "manifest.json"))):
    of = [a for a, (c, l) in named.items() if c == e["Config"] and l == e["Layers"]]
    print("load." + ",".join(e["RepoTags"]) + "=" + (of[0] if of else "(no image)"))
EOF
)py");
    return factsOf(r);
}

}  // namespace

TEST(Image, TheSameBinaryGivesTheSameBytesAndAnotherBinaryAnotherDigest) {
    // Any executable will do for the layout: the image builder does not look inside it.
    scratchDir s("image-test");
    fs::create_directories(s.path / "in");
    fs::copy_file(CONNECTOR_EXE, s.path / "in/connector");
    auto build = [&](const std::string& before, const std::string& out) {
        auto r = shell(before + "; bash " + shellQuoted(imageScript) + " " +
                       shellQuoted(s.path / "in/connector") + " " + shellQuoted(s.path / out));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    };
    const auto reference = build(
        "umask 022; touch -d @1000000000 " + shellQuoted(s.path / "in/connector"), "reference");
    ASSERT_TRUE(reference.starts_with("sha256:")) << reference;

    struct variation {
        const char* name;
        std::string before;  // shell commands run before the build
        bool sameDigest;
    };
    const auto in = shellQuoted(s.path / "in/connector");
    std::vector<variation> cases = {
        {"a second later, other umask, input with another time and mode",
         "sleep 1; umask 077; touch " + in + "; chmod 0700 " + in, true},
        {"another temporary directory",
         "mkdir -p " + shellQuoted(s.path / "tmp") +
             "; export TMPDIR=" + shellQuoted(s.path / "tmp"),
         true},
        {"another binary",
         "cp " + in + " " + in + ".orig; cp " + shellQuoted(DEVHUB_EXE) + " " + in, false},
        {"the same binary again", "mv " + in + ".orig " + in, true},
        {"another time for the files", "export SOURCE_DATE_EPOCH=1700000000", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.name);
        auto out = "variant" + std::to_string(i);
        auto digest = build(tc.before, out);
        ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
        EXPECT_EQ(digest == reference, tc.sameDigest) << digest << " against " << reference;
        auto diff =
            shell("diff -r " + shellQuoted(s.path / "reference") + " " + shellQuoted(s.path / out));
        EXPECT_EQ(diff.status == 0, tc.sameDigest) << diff.out;
    }

    // The layout: one image, every blob named by its digest, every size right.
    const auto dir = s.path / "reference";
    EXPECT_EQ(misnamedBlobs(dir), std::vector<std::string>{});
    auto f = layoutFacts(dir);
    ASSERT_EQ(f.count("error"), 0u) << f["error"];
    EXPECT_EQ(f["oci-layout"], "1.0.0");
    EXPECT_EQ(f["manifests"], "1");
    EXPECT_EQ(f["manifest"] + "\n", reference);
    EXPECT_EQ(f["manifest.size.ok"], "True");
    EXPECT_EQ(f["config.size.ok"], "True");
    EXPECT_EQ(f["layer.size.ok"], "True");
    EXPECT_EQ(f["layers"], "1");
    EXPECT_EQ(f["layer.mediaType"], "application/vnd.oci.image.layer.v1.tar+gzip");
    // The config: no creation time, the binary as entry point, an unprivileged user; the layer's
    // uncompressed digest recorded.
    EXPECT_EQ(f["created"], "(none)");
    EXPECT_EQ(f["os"], "linux");
    EXPECT_EQ(f["Entrypoint"], R"(["/usr/bin/connector"])");
    EXPECT_EQ(f["User"], "65532:65532");
    EXPECT_NE(f["Env"].find("SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"), std::string::npos)
        << f["Env"];
    const auto layer = fs::path(f["layer"]);
    EXPECT_EQ(f["diff_ids"], sha256Of("gzip -dc " + shellQuoted(layer)));

    // The layer: gzip without a name or time, the runtime files and nothing else, in name order,
    // owned by root, all of time 0.
    auto head = readFile(layer).substr(0, 10);
    ASSERT_EQ(head.size(), 10u);
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\0')) << "gzip header holds a time";
    EXPECT_EQ(uint8_t(head[3]) & 0x08, 0) << "gzip header holds a file name";
    auto listing = shell("tar -tvzf " + shellQuoted(layer) + " --numeric-owner --full-time");
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> names;
    for (const auto& l : lines(listing.out)) {
        EXPECT_NE(l.find(" 0/0 "), std::string::npos) << l;
        EXPECT_NE(l.find(" 1970-01-01 00:00:00 "), std::string::npos) << l;
        names.push_back(l.substr(l.rfind(' ') + 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"etc/", "etc/group", "etc/nsswitch.conf",
                                               "etc/passwd", "etc/ssl/", "etc/ssl/certs/",
                                               "etc/ssl/certs/ca-certificates.crt", "tmp/", "usr/",
                                               "usr/bin/", "usr/bin/connector"}));
    EXPECT_NE(listing.out.find("drwxrwxrwt 0/0"), std::string::npos) << "/tmp is not sticky";
    EXPECT_NE(listing.out.find("-rwxr-xr-x 0/0"), std::string::npos) << listing.out;

    auto root = s.path / "root";
    fs::create_directories(root);
    ASSERT_EQ(shell("tar -xzf " + shellQuoted(layer) + " -C " + shellQuoted(root)).status, 0);
    ASSERT_EQ(
        shell("strip -o " + shellQuoted(s.path / "stripped") + " " + shellQuoted(CONNECTOR_EXE))
            .status,
        0);
    EXPECT_TRUE(readFile(root / "usr/bin/connector") == readFile(s.path / "stripped"))
        << "the image's binary is not its input stripped";
    // The roots are the public ones of Debian's package, not the build host's bundle.
    const auto roots = packageRoots();
    ASSERT_GT(roots.size(), 100u) << "ca-certificates is not installed";
    const auto inImage = certificatesOf({root / "etc/ssl/certs/ca-certificates.crt"});
    EXPECT_EQ(lines(inImage).size(), roots.size());
    EXPECT_EQ(certificateDifference(certificatesOf(roots), inImage), "");
    auto nss = readFile(root / "etc/nsswitch.conf");
    EXPECT_NE(nss.find("\nhosts: files dns\n"), std::string::npos) << nss;
    EXPECT_NE(nss.find("passwd: files\n"), std::string::npos) << nss;
    EXPECT_NE(readFile(root / "etc/passwd").find(":65532:65532:"), std::string::npos);
    EXPECT_NE(readFile(root / "etc/group").find(":65532:"), std::string::npos);
}

// A build host whose own store trusts a CA of its own (an inspecting proxy's, added the usual
// way: /usr/local/share/ca-certificates and update-ca-certificates) still makes an image that
// trusts the package's public roots only; and one whose package files were changed makes none.
// The host's store is changed in a mount namespace of the test's own, never for real.
TEST(Image, HoldsThePackagesPublicRootsNotTheBuildHostsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    const auto roots = packageRoots();
    ASSERT_GT(roots.size(), 100u) << "ca-certificates is not installed";
    scratchDir s("image-roots");
    fs::create_directories(s.path / "in");
    fs::copy_file(CONNECTOR_EXE, s.path / "in/connector");
    const auto q = [&](const std::string& name) { return shellQuoted(s.path / name); };
    // The local CA, and a copy of the host's store to add it to.
    auto made = shell("set -e; mkdir " + q("local") + " " + q("certs") + " " + q("hooks") +
                      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -keyout " +
                      q("ca.key") + " -subj '/CN=Build Host Inspection CA' -days 30 -out " +
                      q("local/inspection-ca.crt") + " 2>/dev/null; cp -a /etc/ssl/certs/. " +
                      q("certs"));
    ASSERT_EQ(made.status, 0) << made.err;
    const auto localCa = certificatesOf({s.path / "local/inspection-ca.crt"});
    ASSERT_EQ(localCa.size(), 65u) << localCa;

    struct testCase {
        const char* name;
        std::string change;  // shell commands run in the namespace before the build
        bool builds;
    };
    const std::vector<testCase> cases = {
        {"a CA added to the host's store", "true", true},
        {"a root of the package replaced by the local CA",
         "mount --bind " + q("local/inspection-ca.crt") + " " + shellQuoted(roots.front()), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.name);
        const auto out = "image" + std::to_string(i);
        const auto seen = "host-bundle" + std::to_string(i) + ".crt";
        auto r = shell(
            "unshare --mount --propagation private bash -c " +
            shellQuoted("set -e; mount --bind " + q("certs") + " /etc/ssl/certs; mount --bind " +
                        q("local") + " /usr/local/share/ca-certificates; update-ca-certificates" +
                        " --hooksdir " + q("hooks") + " >/dev/null; cp " +
                        "/etc/ssl/certs/ca-certificates.crt " + q(seen) + "; " + tc.change +
                        "; bash " + shellQuoted(imageScript) + " " + q("in/connector") + " " +
                        q(out)));
        // What the build saw: the host's bundle with the local CA in it.
        EXPECT_NE(certificatesOf({s.path / seen}).find(localCa), std::string::npos);
        if (!tc.builds) {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.err.find(roots.front().string().substr(1)), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(s.path / out / "index.json"));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto f = layoutFacts(s.path / out);
        ASSERT_EQ(f.count("error"), 0u) << f["error"];
        const auto root = s.path / (out + "-root");
        fs::create_directories(root);
        ASSERT_EQ(shell("tar -xzf " + shellQuoted(f["layer"]) + " -C " + shellQuoted(root)).status,
                  0);
        const auto inImage = certificatesOf({root / "etc/ssl/certs/ca-certificates.crt"});
        EXPECT_EQ(inImage.find(localCa), std::string::npos) << "the image trusts the local CA";
        EXPECT_EQ(lines(inImage).size(), roots.size());
        EXPECT_EQ(certificateDifference(certificatesOf(roots), inImage), "");
    }
}

// For the tests that run the image: the static connector's image, built in `s`. Left empty
// when the test cannot go on: skipped without a static connector, failed without runc or when
// the build fails.
void buildImageToRun(const scratchDir& s, std::optional<fs::path>& image) {
    std::string why;
    auto exe = staticConnector(why);
    if (!exe) GTEST_SKIP() << why;
    requireRunc();
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
    auto built = shell("bash " + shellQuoted(imageScript) + " " + shellQuoted(*exe) + " " +
                       shellQuoted(s.path / "image"));
    ASSERT_EQ(built.status, 0) << built.err;
    image = s.path / "image";
}

TEST(Image, RunsTheDemoUnderRunc) {
    scratchDir s("image-demo");
    std::optional<fs::path> image;
    buildImageToRun(s, image);
    if (!image) return;
    // The demo's connector is the container: its variables pass in, its signals go to the
    // connector inside, its exit status comes back out.
    EXPECT_TRUE(demoRunsWith("exec bash " + shellQuoted(imageScript) + " run " +
                             shellQuoted(*image) + " \"$@\""));
}

// The key as Kubernetes hands it over: a Secret volume mounted read-only, the file behind the
// kubelet's "..data" links, readable by the image's group only; no key in the environment. The
// demo's hub checks the key, so its hello getting through shows the file was read.
TEST(Image, RunsTheDemoWithItsKeyInAMountedSecret) {
    scratchDir s("image-secret");
    std::optional<fs::path> image;
    buildImageToRun(s, image);
    if (!image) return;
    const std::string volume = shellQuoted(s.path / "volume");
    EXPECT_TRUE(demoRunsWith(
        "v=" + volume + "\nmkdir -p \"$v/..2026_12_18\"\nchmod 0755 \"$v\" " +
        shellQuoted(s.path) + "\nprintf '%s\\n' \"$SUPPLIER_KEY\" >\"$v/..2026_12_18/supplier-key\"\n" +
        "chgrp -R 65532 \"$v/..2026_12_18\"\nchmod 0750 \"$v/..2026_12_18\"\n" +
        "chmod 0440 \"$v/..2026_12_18/supplier-key\"\nln -sfn ..2026_12_18 \"$v/..data\"\n" +
        "ln -sfn ..data/supplier-key \"$v/supplier-key\"\nunset SUPPLIER_KEY\n" +
        "export SUPPLIER_KEY_FILE=/run/secrets/connector/supplier-key IMAGE_SECRETS=\"$v\"\n" +
        "exec bash " + shellQuoted(imageScript) + " run " + shellQuoted(*image) +
        " \"$@\""));
}

TEST(Image, ContainerRunsAsItsUserInTheHostNetworkOnAReadOnlyRoot) {
    scratchDir s("image-run");
    std::optional<fs::path> image;
    buildImageToRun(s, image);
    if (!image) return;

    // A connector that waits for its model server keeps running until it is told to stop.
    const std::string id = "image-test-" + std::to_string(getpid());
    auto c = spawnChild({"/bin/bash", imageScript, "run", image->string()},
                        {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "IMAGE_CONTAINER_ID=" + id,
                         "PROXY_URL=ws://127.0.0.1:9/supply", "SUPPLIER_KEY=image-test",
                         "UPSTREAM_URL=http://127.0.0.1:9", "UPSTREAM_WAIT=forever"});
    std::string pid;
    for (int i = 0; i < 300 && pid.empty() && stillRunning(c); ++i) {
        auto st = shell("runc state " + id +
                        " 2>/dev/null | python3 -c 'import json,sys; "
                        "s=json.load(sys.stdin); "
                        "print(s[\"pid\"] if s[\"status\"]==\"running\" "
                        "else \"\")'");
        if (st.status == 0 && !st.out.empty() && st.out != "\n" && st.out != "0\n")
            pid = st.out.substr(0, st.out.find('\n'));
        else
            usleep(100000);
    }
    ASSERT_FALSE(pid.empty()) << "the container did not start\n" << c.out << c.err;
    const fs::path proc = "/proc/" + pid;
    auto status = readFile(proc / "status");
    auto cmdline = readFile(proc / "cmdline");
    auto mountinfo = readFile(proc / "mountinfo");
    auto netNs = fs::read_symlink(proc / "ns/net");
    auto pidNs = fs::read_symlink(proc / "ns/pid");

    EXPECT_TRUE(cmdline.starts_with(std::string("/usr/bin/connector\0", 19))) << cmdline;
    EXPECT_NE(status.find("\nUid:\t65532\t65532\t65532\t65532\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t65532\t65532\t65532\t65532\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_EQ(netNs, fs::read_symlink("/proc/self/ns/net")) << "not in the host's network";
    EXPECT_NE(pidNs, fs::read_symlink("/proc/self/ns/pid"));
    bool rootReadOnly = false;
    for (const auto& l : lines(mountinfo)) {
        std::istringstream in(l);
        std::string id1, parent, dev, root, point, opts;
        in >> id1 >> parent >> dev >> root >> point >> opts;
        if (point == "/") rootReadOnly = opts.starts_with("ro");
    }
    EXPECT_TRUE(rootReadOnly) << mountinfo;

    // SIGTERM to `run` reaches the connector, which stops cleanly; the container is gone.
    sendSignal(c, SIGTERM);
    auto exited = waitExit(c, 30s);
    EXPECT_EQ(exited, std::optional<int>(0)) << c.out << c.err;
    reap(c);
    EXPECT_NE(shell("runc state " + id).status, 0) << "the container was left behind";
}

// One layout for x86-64 and arm64: an index of two images, each with its platform, its config
// naming its architecture and its layer holding its own executable, stripped by its
// architecture's strip; the same bytes whatever the order of the executables, and each image
// the very one its executable alone makes.
TEST(Image, TwoPlatformsInOneIndexEachWithItsOwnExecutable) {
    std::vector<platform> both;
    staticConnectorsOfBothPlatforms(both);
    if (both.empty()) return;
    scratchDir s("image-platforms");
    // A name with a registry's port: the tag is what follows the last colon after it.
    const std::string name = "registry.example.com:5000/connector:1.2";
    const std::string env = "export IMAGE_NAME=" + name + "; ";
    auto build = [&](std::vector<fs::path> args, const std::string& out) {
        args.push_back(s.path / out);
        return shell(env + imageCommand(args));
    };
    auto made = build({both[0].exe, both[1].exe}, "image");
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(made.out.starts_with("sha256:")) << made.out;
    auto reversed = build({both[1].exe, both[0].exe}, "reversed");
    ASSERT_EQ(reversed.status, 0) << reversed.err;
    EXPECT_EQ(reversed.out, made.out);
    auto diff = shell("diff -r " + shellQuoted(s.path / "image") + " " +
                      shellQuoted(s.path / "reversed"));
    EXPECT_EQ(diff.status, 0) << diff.out;

    const auto layout = s.path / "image";
    EXPECT_EQ(misnamedBlobs(layout), std::vector<std::string>{});
    auto f = platformFacts(layout);
    ASSERT_EQ(f.count("error"), 0u) << f["error"];
    // The layout names the index, under the image's name; the index lists amd64, then arm64.
    EXPECT_EQ(f["entries"], "1");
    EXPECT_EQ(f["top.mediaType"], "application/vnd.oci.image.index.v1+json");
    EXPECT_EQ(f["top.digest"] + "\n", made.out);
    EXPECT_EQ(f["top.size.ok"], "True");
    EXPECT_EQ(f["top.name"], name);
    EXPECT_EQ(f["top.ref"], "1.2");
    EXPECT_EQ(f["index.mediaType"], "application/vnd.oci.image.index.v1+json");
    EXPECT_EQ(f["platforms"], "amd64,arm64");
    // Old Docker, which knows no platforms, takes each image under a tag of its own, and none
    // under the name itself.
    EXPECT_EQ(f.count("load." + name), 0u);

    for (const auto& p : both) {
        SCOPED_TRACE(p.arch);
        const auto a = p.arch + ".";
        EXPECT_EQ(f[a + "mediaType"], "application/vnd.oci.image.manifest.v1+json");
        EXPECT_EQ(f[a + "os"], "linux");
        EXPECT_EQ(f[a + "variant"], p.variant);
        EXPECT_EQ(f[a + "config.architecture"], p.arch);
        EXPECT_EQ(f[a + "config.variant"], p.variant);
        EXPECT_EQ(f[a + "config.os"], "linux");
        EXPECT_EQ(f[a + "size.ok"], "True");
        EXPECT_EQ(f[a + "config.size.ok"], "True");
        EXPECT_EQ(f[a + "layer.size.ok"], "True");
        EXPECT_EQ(f[a + "layers"], "1");
        EXPECT_EQ(f["load." + name + "-" + p.arch], p.arch);

        const auto root = s.path / (p.arch + "-root");
        fs::create_directories(root);
        auto unpacked = shell("tar -xzf " + shellQuoted(f[a + "layer"]) + " -C " +
                              shellQuoted(root));
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        const auto inImage = root / "usr/bin/connector";
        EXPECT_EQ(elfMachine(inImage), p.elfMachine);
        const auto stripped = s.path / (p.arch + "-stripped");
        auto st = shell(p.strip + " -o " + shellQuoted(stripped) + " " + shellQuoted(p.exe));
        ASSERT_EQ(st.status, 0) << st.err;
        EXPECT_TRUE(readFile(inImage) == readFile(stripped))
            << "the executable in the image is not its input stripped";

        auto alone = build({p.exe}, p.arch + "-alone");
        ASSERT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(f[a + "manifest"] + "\n", alone.out);
    }

    // What makes no image, and leaves no layout: two executables of one architecture, the
    // output folder left out (the last executable, which would have been it, is kept), an
    // executable of neither architecture, an executable of the other architecture than this
    // machine's without that architecture's strip.
    const bool onArm = hostArch() == "arm64";
    const auto& native = both[onArm ? 1 : 0];
    const auto& foreign = both[onArm ? 0 : 1];
    const auto in = s.path / "in";
    fs::create_directories(in);
    for (const auto& p : both)
        fs::copy_file(p.exe, in / p.arch);
    std::ofstream(in / "script") << "#!/bin/sh\nexit 0\n";
    fs::permissions(in / "script", fs::perms::owner_all);
    // This machine's commands, but for the foreign architecture's strip.
    const auto bin = shellQuoted(s.path / "bin");
    auto linked = shell("set -e; mkdir " + bin + "; for f in /usr/bin/* /usr/sbin/*; do n=${f##*/}; " +
                        "[ \"$n\" = " + foreign.strip + " ] || [ -e " + bin + "/\"$n\" ] || " +
                        "ln -s \"$f\" " + bin + "/\"$n\"; done");
    ASSERT_EQ(linked.status, 0) << linked.err;
    const auto out = s.path / "out";
    struct refusal {
        const char* name;
        std::vector<fs::path> args;
        std::string says;
        std::string path;  // PATH for the script, when not the usual one
    };
    const std::vector<refusal> refusals = {
        {"two amd64", {in / "amd64", both[0].exe, out}, "are both amd64 executables", ""},
        {"two arm64", {in / "arm64", in / "amd64", both[1].exe, out}, "are both arm64 executables",
         ""},
        {"no output folder", {in / "amd64", in / "arm64"},
         "is not an image layout or an empty folder", ""},
        {"neither architecture", {in / "script", in / "arm64", out},
         "is not an x86-64 or arm64 ELF executable", ""},
        {"the foreign architecture without its strip",
         {in / native.arch, in / foreign.arch, out}, foreign.strip + " is missing",
         s.path / "bin"},
    };
    for (const auto& tc : refusals) {
        SCOPED_TRACE(tc.name);
        auto r = shell(env + (tc.path.empty() ? "" : "PATH=" + shellQuoted(tc.path) + " ") +
                       imageCommand(tc.args));
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        for (const auto& p : both)
            EXPECT_EQ(shell("cmp " + shellQuoted(in / p.arch) + " " + shellQuoted(p.exe)).status, 0)
                << p.arch << " changed";
    }
}

// From a layout of two platforms, bundle (and so run) takes this machine's image, its digests
// checked; a layout with no image for this machine is refused.
TEST(Image, BundleTakesThisMachinesImageOfTwoPlatforms) {
    std::vector<platform> both;
    staticConnectorsOfBothPlatforms(both);
    if (both.empty()) return;
    requireRunc();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool onArm = hostArch() == "arm64";
    const auto& native = both[onArm ? 1 : 0];
    const auto& foreign = both[onArm ? 0 : 1];
    scratchDir s("image-bundle");
    auto made = shell(imageCommand({both[0].exe, both[1].exe, s.path / "image"}) + " && " +
                      imageCommand({foreign.exe, s.path / "foreign"}));
    ASSERT_EQ(made.status, 0) << made.err;
    // Layouts made from the two-platform one: its index with the foreign image listed first, or
    // only (each named by its own digest); this machine's manifest changed.
    auto changed = shell("python3 - " + shellQuoted(s.path) + " " + native.arch + R"py( <<'EOF'
import hashlib, json, os, shutil, sys
root, native = sys.argv[1], sys.argv[2]
def path(layout, d): return os.path.join(root, layout, "blobs", *d.split(":", 1))
top = json.load(open(os.path.join(root, "image", "index.json")))
index = json.load(open(path("image", top["manifests"][0]["digest"])))
mine = [m for m in index["manifests"] if m["platform"]["architecture"] == native]
others = [m for m in index["manifests"] if m not in mine]
for layout, manifests in (("foreign-first", others + mine), ("foreign-only", others)):
    shutil.copytree(os.path.join(root, "image"), os.path.join(root, layout))
    data = json.dumps(dict(index, manifests=manifests)).encode()
    top["manifests"][0].update(digest="sha256:" + hashlib.sha256(data).hexdigest(), size=len(data))
    open(path(layout, top["manifests"][0]["digest"]), "wb").write(data)
    json.dump(top, open(os.path.join(root, layout, "index.json"), "w"))
shutil.copytree(os.path.join(root, "image"), os.path.join(root, "changed"))
with open(path("changed", mine[0]["digest"]), "ab") as f:
    f.write(b" ")
EOF
)py");
    ASSERT_EQ(changed.status, 0) << changed.err;
    const auto stripped = s.path / "stripped";
    auto st = shell(native.strip + " -o " + shellQuoted(stripped) + " " + shellQuoted(native.exe));
    ASSERT_EQ(st.status, 0) << st.err;

    struct testCase {
        const char* layout;
        std::string says;  // empty when bundled
    };
    const std::vector<testCase> cases = {
        {"image", ""},
        {"foreign-first", ""},
        {"foreign-only", "holds no image for this machine (linux/" + native.arch + "), only linux/" +
                             foreign.arch},
        {"foreign", "is for " + foreign.arch + ", this machine is " + native.arch},
        {"changed", "does not match its digest"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.layout);
        const auto bundle = s.path / (std::string(tc.layout) + "-bundle");
        auto r = shell(imageCommand({"bundle", s.path / tc.layout, bundle}));
        if (!tc.says.empty()) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(bundle / "rootfs")) << "unpacked all the same";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(bundle / "rootfs/usr/bin/connector") == readFile(stripped))
            << "the bundle's executable is not this machine's";
    }

    // runc runs it: the connector prints its usage and exits 0.
    auto ran = shell(imageCommand({"run", s.path / "image", "-h"}));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find("Usage of /usr/bin/connector:"), std::string::npos)
        << ran.out << ran.err;
}

TEST(Static, LddFindsNoDynamicDependency) {
    std::string why;
    auto exe = staticConnector(why);
    if (!exe) GTEST_SKIP() << why;
    struct testCase {
        fs::path exe;
        bool isStatic;
    };
    std::vector<testCase> cases = {{*exe, true}};
    // The check itself, on a binary that does have dependencies.
    if (!isStaticExecutable(CONNECTOR_EXE)) cases.push_back({CONNECTOR_EXE, false});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.exe);
        auto ldd = shell("ldd " + shellQuoted(tc.exe));
        auto both = ldd.out + ldd.err;
        // glibc's ldd says "not a dynamic executable" of a static binary, "statically linked"
        // of a static PIE; either way there is no "=>" line.
        bool saysStatic = both.find("not a dynamic executable") != std::string::npos ||
                          both.find("statically linked") != std::string::npos;
        EXPECT_EQ(saysStatic, tc.isStatic) << both;
        EXPECT_EQ(both.find("=>") == std::string::npos, tc.isStatic) << both;
        EXPECT_EQ(isStaticExecutable(tc.exe), tc.isStatic);
        auto dynamic = shell("readelf -d " + shellQuoted(tc.exe) + " | grep -c NEEDED");
        EXPECT_EQ(dynamic.out == "0\n", tc.isStatic) << dynamic.out;
    }
}
