// The real service with fake programs: the runtime packages are unpacked
// at start-up after their digests are checked, a model is selected,
// downloaded, served by the local LLM server, and answers a chat request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>

#include "base/file_digest.h"
#include "tests/ingest/office_fixtures.h"
#include "tests/models/fake_programs.h"
#include "tests/support/service_process.h"

namespace fs = std::filesystem;

namespace {

// A root (with a blank in its path) holding the download-release archive,
// and the LLM server package the fake download program hands out.
struct RuntimeFixture {
  // Builds both archives under a root whose path holds a blank, so every path the service hands to
  // a shell or a command line has to survive quoting.
  RuntimeFixture() {
    root = tmp.path() + "/root with space";
    // The download-release archive carries a Python file and the fake download program as base64
    // text, the form the service turns back into an executable at start-up.
    write_zip(root + "/local-models/bin/download-release.zip",
              {{"download-release/python-3.12/lib/python3.12/os.py", "# runtime\n"},
               {"download-release/huggingface_download_base64_mac", base64_encode(kFakeDownloadProgram)}});
    // The LLM package stays outside the root. The fake download program copies it in, through
    // FAKE_LLM_PACKAGE, when it is asked for "llm-server".
    llm_package = tmp.path() + "/staged package.zip";
    write_zip(llm_package, {{"llm-server-deploy-package/lumenfold-local-llm-base-mac", base64_encode(kFakeLlmServer)}});
  }
  ~RuntimeFixture() {
    // Whatever happened, no fake server outlives the test.
    const std::string pid = read_file(root + "/fake-server.pid");
    // The fake server writes its pid as soon as it starts, so an empty read means no server ever
    // ran and nothing is killed.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  ServiceOptions options(const std::string& llm_package_digest) const {
    ServiceOptions o;
    o.root_dir = root;
    // The downloader pin is the digest of the archive just written, so it always matches. The LLM
    // package pin comes from each test, which decides whether that package is accepted.
    o.env = {{"LUMENFOLD_DOWNLOADER_SHA256", getFileSHA256(root + "/local-models/bin/download-release.zip")},
             {"LUMENFOLD_LLM_PACKAGE_SHA256", llm_package_digest},
             {"LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES", std::nullopt},
             {"FAKE_LLM_PACKAGE", llm_package},
             {"LUMENFOLD_LOCAL_LLM_PORT", std::to_string(llm_port)},
             {"LUMENFOLD_HF_MIRROR", "https://mirror.example"},
             {"HF_ENDPOINT", std::nullopt}};
    return o;
  }

  TempDir tmp;
  std::string root;
  std::string llm_package;
  // A port found free when the fixture is built. It is given to the service, and the test uses it
  // to reach the fake server directly.
  int llm_port = free_tcp_port();
};

// A failed or non-200 answer gives null. Indexing a non-const null with "Code" yields null, so
// polling conditions read false and retry instead of throwing.
nlohmann::json get_json(const ServiceProcess& service, const std::string& path, const httplib::Headers& headers = {}) {
  auto res = service.client()->Get(path.c_str(), headers);
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body);
}

httplib::Headers local_model(const std::string& model) { return {{"publisher", "LocalLLM"}, {"model", model}}; }

TEST(LocalModelsService, SelectDownloadAndServeALocalModel) {
  RuntimeFixture fixture;
  ServiceProcess service(fixture.options(getFileSHA256(fixture.llm_package)));

  // checkEnv answers 200 only after both packages pass their digests and are unpacked. If it never
  // does, the service's stderr is printed.
  ASSERT_TRUE(eventually([&] { return get_json(service, "/checkEnv")["Code"] == 200; })) << service.stderr_text();
  nlohmann::json providers = get_json(service, "/getLatestLLMs")["SupportedLLMs"];
  // Thirteen remote providers plus the local one, which comes last at index 13.
  ASSERT_EQ(providers.size(), 14u);
  EXPECT_EQ(providers[13]["Publisher"], "Local LLM");
  EXPECT_EQ(providers[13]["Models"][0], (nlohmann::json{{"Name", ""}, {"IsModelReady", false}}));
  EXPECT_NE(providers[13]["Models"].dump().find(R"({"IsModelReady":false,"Name":"gemma-3-1b"})"), std::string::npos);

  // The mirror set once stays in the environment the download inherits.
  auto client = service.client();
  // The network is switched to china and then back to global. The download log below must still
  // show the mirror, because the variable the first call set stays in the environment.
  ASSERT_EQ(nlohmann::json::parse(client->Post("/checkNetwork", R"({"network":"china"})", "application/json")->body)["Code"], 200);
  ASSERT_EQ(nlohmann::json::parse(client->Post("/checkNetwork", R"({"network":"global"})", "application/json")->body)["Code"], 200);
  EXPECT_EQ(get_json(service, "/network")["Network"], "global");

  // A model not yet on disk answers 205 and starts the download, not the server.
  EXPECT_EQ(get_json(service, "/selectModel", local_model("gemma-3-1b")),
            (nlohmann::json{{"Code", 205}, {"Message", "Downloading"}}));
  ASSERT_TRUE(eventually([&] {
    return get_json(service, "/getLocalModelDownloadProgress", local_model("gemma-3-1b"))["Code"] == 200;
  }));
  // After shifting off its first two arguments, the fake download program logs the rest, then the
  // HF_ENDPOINT it inherited.
  EXPECT_NE(read_file(fixture.root + "/fake-download.log")
                .find("unsloth/gemma-3-1b-it-GGUF gemma-3-1b-it-Q8_0.gguf lumenfold HF_ENDPOINT=https://mirror.example"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return get_json(service, "/checkServer", {{"model", "gemma-3-1b"}})["Code"] == 200; }));
  EXPECT_EQ(get_json(service, "/checkServer", {{"model", "gemma-3-1b"}})["Message"], "llm server is running!");
  // The args file holds the arguments joined by blanks, so the model path, blank included, follows
  // -m whole.
  EXPECT_NE(read_file(fixture.root + "/fake-server.args")
                .find("-m " + fixture.root + "/local-models/unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf"),
            std::string::npos);

  // The server answers the "Local LLM" provider's chat requests.
  httplib::Client llm("127.0.0.1", fixture.llm_port);
  auto chat = llm.Post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hello"}]})", "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(nlohmann::json::parse(chat->body)["choices"][0]["message"]["content"], "fake answer to hello");

  auto current = client->Get("/getCurrentModel");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->body, "Hello, World!");
  EXPECT_EQ(current->get_header_value("Content-Type"), "text/plain");

  // Selecting the downloaded model again restarts its server.
  const std::string first_pid = read_file(fixture.root + "/fake-server.pid");
  // The model is now downloaded, so the same select answers 200 at once and starts a new server,
  // which writes a new pid.
  EXPECT_EQ(get_json(service, "/selectModel", local_model("gemma-3-1b")),
            (nlohmann::json{{"Code", 200}, {"Message", "Success!"}}));
  ASSERT_TRUE(eventually([&] {
    return read_file(fixture.root + "/fake-server.pid") != first_pid &&
           get_json(service, "/checkServer", {{"model", "gemma-3-1b"}})["Code"] == 200;
  }));
  // kill with signal 0 fails once a process is gone, so this shows the restart ended the first
  // server.
  EXPECT_NE(::kill(std::stoi(first_pid), 0), 0);

  // An orderly stop ends the server the service started.
  const int server_pid = std::stoi(read_file(fixture.root + "/fake-server.pid"));
  // terminate must return 0, and within 5000 ms the server's pid must no longer exist.
  EXPECT_EQ(service.terminate(), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(server_pid, 0) != 0; }, 5000));
}

TEST(LocalModelsService, LlmPackageWithAnotherDigestIsRefused) {
  RuntimeFixture fixture;
  // Sixty-four hex characters that do not match the staged package's digest, so the LLM package
  // must be refused.
  ServiceProcess service(fixture.options(std::string(64, 'a')));
  ASSERT_TRUE(eventually([&] {
    return read_file(fixture.root + "/lumenfold-agent.log").find("refusing") != std::string::npos;
  })) << service.stderr_text();
  EXPECT_EQ(get_json(service, "/checkEnv"), (nlohmann::json{{"Code", 201}, {"Message", "Env not ready!"}}));
  // Without an unpacked LLM server the local provider is left out, so only 13 providers remain.
  EXPECT_EQ(get_json(service, "/getLatestLLMs")["SupportedLLMs"].size(), 13u);
  EXPECT_FALSE(fs::exists(fixture.root + "/local-models/bin/llm-server-deploy-package"));
}

}  // namespace
