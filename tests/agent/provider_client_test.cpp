// Provider calls against a local fake: the request each dialect sends
// (path, headers, exact body), which replies count as answers, and the
// built-in endpoints read as addresses. Also certificate checking: a
// self-signed server is refused unless its certificate is in the extra
// CA bundle.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <set>

#include "agent/agent_state.h"
#include "agent/provider_client.h"
#include "agent/provider_endpoints.h"
#include "agent/provider_registry.h"
#include "tests/agent/fake_provider.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string header(const RecordedRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "<none>" : it->second;
}

// One dialect row. expected_path is compared with the target exactly as sent, so percent escapes
// must match byte for byte. An empty expected_body skips the body check for that row.
struct DialectCase {
  std::string publisher;
  std::string endpoint_path;
  std::string model;
  std::string expected_path;
  std::vector<std::pair<std::string, std::string>> expected_headers;
  std::string expected_body;
  std::string reply;
};

TEST(ProviderClient, EachDialectSendsItsRequestAndReadsItsAnswer) {
  const std::vector<DialectCase> cases = {
      {"OpenAI", "/v1/chat/completions", "gpt-4o", "/v1/chat/completions",
       {{"Authorization", "Bearer key-1"}, {"Content-Type", "application/json"}},
       R"({"messages":[{"content":"You are a helpful research assistant","role":"system"},)"
       R"({"content":"Q \"1\"\nnext","role":"user"}],"model":"gpt-4o","stream":false})",
       R"({"choices":[{"message":{"content":"the answer","role":"assistant"}}]})"},
      // Messages API: the system text at the top, max_tokens required.
      {"Claude", "/v1/messages", "claude-x", "/v1/messages",
       {{"x-api-key", "key-1"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"},
        {"Authorization", "<none>"}},
       R"({"max_tokens":4096,"messages":[{"content":"Q \"1\"\nnext","role":"user"}],"model":"claude-x",)"
       R"("stream":false,"system":"You are a helpful research assistant"})",
       R"({"content":[{"text":"the answer","type":"text"}]})"},
      {"Gemini", "/v1beta/models/", "gemini-2.5-flash", "/v1beta/models/gemini-2.5-flash:generateContent",
       {{"x-goog-api-key", "key-1"}, {"Content-Type", "application/json"}, {"Authorization", "<none>"}},
       R"({"contents":[{"parts":[{"text":"Q \"1\"\nnext"}]}],)"
       R"("system_instruction":{"parts":[{"text":"You are a helpful research assistant"}]}})",
       R"({"candidates":[{"content":{"parts":[{"text":"the answer"}]}}]})"},
      // A model name cannot leave its path segment.
      {"Gemini", "/v1beta/models/", "a/b?c d", "/v1beta/models/a%2Fb%3Fc%20d:generateContent",
       {}, "", R"({"candidates":[{"content":{"parts":[{"text":"the answer"}]}}]})"},
      {"Local LLM", "/v1/chat/completions", "m", "/v1/chat/completions",
       {{"Authorization", "Bearer key-1"}}, "",
       R"({"choices":[{"message":{"content":"the answer"}}]})"},
  };
  for (const DialectCase& c : cases) {
    SCOPED_TRACE(c.publisher + " " + c.model);
    // The reply lambda holds `c` by reference; that is only valid because the provider lives
    // inside this iteration and is destroyed before `c` changes.
    FakeProvider provider([&](const RecordedRequest&) { return FakeReply{200, c.reply}; });
    const ProviderReply reply =
        ask_provider(provider.url(c.endpoint_path), c.publisher, c.model, "key-1", "Q \"1\"\nnext");
    EXPECT_EQ(reply.outcome, ProviderOutcome::kAnswered);
    EXPECT_EQ(reply.answer, "the answer");
    const std::vector<RecordedRequest> requests = provider.requests();
    // ASSERT returns from the whole test body, so a row that sends no request or several stops the
    // remaining rows too.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.expected_path);
    for (const auto& [name, value] : c.expected_headers) EXPECT_EQ(header(requests[0], name), value) << name;
    // Counting the header also catches a Content-Type that is sent twice, which a plain lookup
    // would not see.
    EXPECT_EQ(requests[0].headers.count("Content-Type"), 1u);
    // Rows with an empty body, such as the escaped model name and the Local LLM row, check only
    // the path and the headers.
    if (!c.expected_body.empty()) {
      EXPECT_EQ(requests[0].body, c.expected_body);
    }
  }
}

// Only a 2xx reply with the answer text at the dialect's place is an
// answer; a refusal or a reply without an answer is a failure with the
// reason (one try each here: retries have their own test).
TEST(ProviderClient, SuccessRuleOverReplies) {
  // One reply and its expected reading. answer_or_reason is compared in full for an answer, but
  // for a failure only needs to appear somewhere in the reason.
  struct Case {
    std::string publisher;
    int status;
    std::string body;
    ProviderOutcome outcome;
    std::string answer_or_reason;  // the answer, or a part of the reason
  };
  const std::vector<Case> cases = {
      {"OpenAI", 401, R"({"error":{"message":"Incorrect API key provided: key-1-abcdefgh"}})", ProviderOutcome::kFailed,
       "HTTP 401: Incorrect API key provided: ***"},
      {"OpenAI", 200, R"({"error":{"message":"quota"}})", ProviderOutcome::kFailed, "HTTP 200 with an error: quota"},
      {"OpenAI", 200, R"({"choices":[]})", ProviderOutcome::kFailed, "the reply holds no answer"},
      {"OpenAI", 200, R"({"choices":[{"message":{"content":""}}]})", ProviderOutcome::kAnswered, ""},
      {"OpenAI", 200, R"({"choices":[{"message":{"content":null}}]})", ProviderOutcome::kFailed, "not a text"},
      {"OpenAI", 200, "not json", ProviderOutcome::kFailed, "the reply is not JSON"},
      {"Claude", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ProviderOutcome::kFailed, "HTTP 529: Overloaded"},
      {"Claude", 200, R"({"content":[{"text":7}]})", ProviderOutcome::kFailed, "not a text"},
      {"Gemini", 200, R"({"candidates":[{"content":{"parts":[]}}]})", ProviderOutcome::kFailed, "no answer"},
      {"Gemini", 200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})", ProviderOutcome::kAnswered,
       "ok"},
  };
  // With one attempt, a status that is retried elsewhere, such as 529, ends after a single
  // request, so each row's reason comes from that one reply.
  ProviderCallSettings once;
  once.attempts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publisher + " " + c.body);
    FakeProvider provider([&](const RecordedRequest&) { return FakeReply{c.status, c.body}; });
    // The key is echoed in the 401 row's message, and the expected reason shows it masked as
    // "***". The path "/v1/x/" only has to be a valid endpoint.
    const ProviderReply reply = ask_provider(provider.url("/v1/x/"), c.publisher, "m", "key-1-abcdefgh", "p", once);
    EXPECT_EQ(reply.outcome, c.outcome);
    if (c.outcome == ProviderOutcome::kAnswered) {
      EXPECT_EQ(reply.answer, c.answer_or_reason);
    } else {
      EXPECT_NE(reply.failure.find(c.answer_or_reason), std::string::npos) << reply.failure;
    }
  }
}

TEST(ProviderClient, NoResponseFailsAndABadEndpointIsInvalid) {
  // The port comes from free_tcp_port and is expected to have no listener. The address is well
  // formed, so the call must end kFailed and not kInvalidEndpoint.
  const int closed_port = free_tcp_port();
  EXPECT_EQ(ask_provider("http://127.0.0.1:" + std::to_string(closed_port) + "/v1/chat/completions", "OpenAI", "m",
                         "k", "p")
                .outcome,
            ProviderOutcome::kFailed);
  // Publisher lookup is exact: "OpenAI " with a trailing space matches no row and gives an empty
  // endpoint.
  EXPECT_EQ(endpoint_for_publisher("OpenAI "), "");
  // The publisher "Z.ai" resolves through the setting named GLM_API_URL, so publisher and setting
  // names need not match.
  EXPECT_EQ(endpoint_for_publisher("Z.ai"), agent_state().provider_endpoints.url("GLM_API_URL"));
  // Each string is refused before any connection: an empty string, no scheme, a scheme other than
  // http(s), user info, port 0, a port above 65535, an empty host, and a space in the host.
  for (const std::string endpoint : {"", "api.openai.com/v1", "ftp://host/x", "http://user:pw@host/x",
                                     "http://host:0/x", "http://host:70000/", "http:///x", "http://ho st/"}) {
    EXPECT_EQ(ask_provider(endpoint, "OpenAI", "m", "k", "p").outcome, ProviderOutcome::kInvalidEndpoint) << endpoint;
  }
}

// The table covers every built-in endpoint: publisher, whether it uses https, host, port and path.
// The https rows give no port and come out as 443.
TEST(ProviderEndpoints, BuiltInEndpointsResolveToTheirHostsAndPaths) {
  const std::vector<std::tuple<std::string, bool, std::string, int, std::string>> expected = {
      {"OpenAI", true, "api.openai.com", 443, "/v1/chat/completions"},
      {"Claude", true, "api.anthropic.com", 443, "/v1/messages"},
      {"Gemini", true, "generativelanguage.googleapis.com", 443, "/v1beta/models/"},
      {"DeepSeek", true, "api.deepseek.com", 443, "/chat/completions"},
      {"OpenRouter", true, "openrouter.ai", 443, "/api/v1/chat/completions"},
      {"Qwen", true, "dashscope.aliyuncs.com", 443, "/compatible-mode/v1/chat/completions"},
      {"Mistral", true, "api.mistral.ai", 443, "/v1/chat/completions"},
      {"Z.ai", true, "open.bigmodel.cn", 443, "/api/paas/v4/chat/completions"},
      {"Kimi", true, "api.moonshot.cn", 443, "/v1/chat/completions"},
      {"SiliconFlow", true, "api.siliconflow.cn", 443, "/v1/chat/completions"},
      {"Ollama", false, "127.0.0.1", 11434, "/api/chat"},
      {"Local LLM", false, "127.0.0.1", 8080, "/v1/chat/completions"},
  };
  // Comparing the sizes makes a new built-in endpoint without a row here fail the test.
  ASSERT_EQ(provider_endpoints().size(), expected.size());
  for (const auto& [publisher, https, host, port, path] : expected) {
    const std::optional<EndpointAddress> address = parse_endpoint_url(endpoint_for_publisher(publisher));
    ASSERT_TRUE(address) << publisher;
    EXPECT_EQ(address->https, https) << publisher;
    EXPECT_EQ(address->host, host) << publisher;
    EXPECT_EQ(address->port, port) << publisher;
    EXPECT_EQ(address->path, path) << publisher;
  }
  const std::optional<EndpointAddress> bare = parse_endpoint_url("HTTP://[::1]:9000?x=1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->port, 9000);
  EXPECT_EQ(bare->path, "/?x=1");
}

// Each provider is one registry row: every name a task or the catalogue
// uses, and every endpoint setting, is there once; a row a task can select
// has an endpoint, and its key goes in the header its dialect expects.
TEST(ProviderRegistry, EveryRowIsWholeAndUnique) {
  // Each set reports a repeated name through insert().second being false.
  std::set<std::string> publishers, settings, catalogue_names;
  for (const ProviderEntry& entry : provider_registry()) {
    SCOPED_TRACE(entry.catalogue_publisher);
    EXPECT_TRUE(catalogue_names.insert(entry.catalogue_publisher).second);
    // Rows with no publisher exist only in the catalogue, like "Customized" below. Only rows a
    // task can select must have an endpoint setting, a parsable default URL and a key header.
    if (entry.publisher) {
      EXPECT_TRUE(publishers.insert(entry.publisher).second);
      // find_provider must return the registry's own element, so the pointer is compared, not the
      // contents.
      EXPECT_EQ(find_provider(entry.publisher), &entry);
      ASSERT_NE(entry.endpoint_setting, nullptr);
      EXPECT_TRUE(parse_endpoint_url(entry.default_url));
      // The key header follows the dialect: x-api-key for the Anthropic messages dialect,
      // x-goog-api-key for the Gemini dialect, Authorization for every other.
      const std::string header = entry.key_header.name;
      EXPECT_EQ(header, entry.dialect == ProviderDialect::kAnthropicMessages      ? "x-api-key"
                        : entry.dialect == ProviderDialect::kGeminiGenerateContent ? "x-goog-api-key"
                                                                                   : "Authorization");
    }
    // Checked apart from the publisher, so a catalogue-only row that names a setting must still
    // name a unique one.
    if (entry.endpoint_setting) {
      EXPECT_TRUE(settings.insert(entry.endpoint_setting).second);
      // This holds only while no override is in effect. The next test restores the two settings it
      // changes.
      EXPECT_EQ(agent_state().provider_endpoints.url(entry.endpoint_setting), entry.default_url);
    }
  }
  EXPECT_EQ(find_provider("Customized"), nullptr);  // a catalogue row only
  // An unknown setting name gives an empty URL, not an error.
  EXPECT_EQ(agent_state().provider_endpoints.url("NO_SUCH_API_URL"), "");
}

// The lambda stands in for the environment: each setting is read under a prefixed variable name,
// and nullptr means the variable is unset. A valid OpenAI override replaces the global URL.
// Whatever the Claude setting holds after an unparsable override makes a call report an invalid
// endpoint. Gemini, with no override, keeps its default.
TEST(ProviderEndpoints, EnvironmentOverridesReplaceTheirGlobal) {
  const std::string saved_openai = agent_state().provider_endpoints.url("OPENAI_API_URL");
  const std::string saved_claude = agent_state().provider_endpoints.url("CLAUDE_API_URL");
  apply_provider_endpoint_overrides([](const char* name) -> const char* {
    if (std::string(name) == "LUMENFOLD_OPENAI_API_URL") return "http://127.0.0.1:1234/v1/chat/completions";
    if (std::string(name) == "LUMENFOLD_CLAUDE_API_URL") return "not a url";
    return nullptr;
  });
  EXPECT_EQ(endpoint_for_publisher("OpenAI"), "http://127.0.0.1:1234/v1/chat/completions");
  EXPECT_EQ(ask_provider(agent_state().provider_endpoints.url("CLAUDE_API_URL"), "Claude", "m", "k", "p").outcome,
            ProviderOutcome::kInvalidEndpoint);
  EXPECT_EQ(agent_state().provider_endpoints.url("GEMINI_API_URL"),
            "https://generativelanguage.googleapis.com/v1beta/models/");
  // EXPECT failures do not return, so these restores run even when a check above fails, and later
  // tests see the saved URLs.
  agent_state().provider_endpoints.set_url("OPENAI_API_URL", saved_openai);
  agent_state().provider_endpoints.set_url("CLAUDE_API_URL", saved_claude);
}

// A key and a self-signed certificate for 127.0.0.1, written as PEM files.
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path) {
  // Generates a 2048-bit RSA key for the certificate, which is signed with that same key.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from 60 s before now to 3600 s after, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // The issuer is set to the subject name, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context, as a self-signed
  // certificate requires.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    const std::string text(ext);
    const size_t eq = text.find('=');
    X509_EXTENSION* extension =
        X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    ASSERT_NE(extension, nullptr);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext adds a copy, so the local extension is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Signing comes after every field and extension is set, since any later change would not be
  // covered by the signature.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* cert_file = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(cert_file, cert);
  std::fclose(cert_file);
  FILE* key_file = std::fopen(key_path.c_str(), "w");
  // The key is written without a cipher or passphrase so the SSL server can load it directly.
  PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(key_file);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(ProviderClient, UntrustedCertificateIsRefusedUnlessInTheExtraBundle) {
  TempDir dir;
  write_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
  // The server loads the two PEM files; is_valid reports whether it could set up TLS with them.
  httplib::SSLServer server(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  int requests = 0;
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"choices":[{"message":{"content":"secure"}}]})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";

  // With no extra CA file, the self-signed certificate fails verification during the handshake, so
  // the handler never runs and no request carrying the key is sent.
  agent_state().provider_endpoints.set_ca_file("");
  EXPECT_EQ(ask_provider(endpoint, "OpenAI", "m", "key-1", "p").outcome, ProviderOutcome::kFailed);
  EXPECT_EQ(requests, 0);  // the key never reached the untrusted server

  // Naming the certificate itself as the extra bundle makes the same server trusted, and the call
  // gets its answer.
  agent_state().provider_endpoints.set_ca_file(dir.file("cert.pem"));
  const ProviderReply reply = ask_provider(endpoint, "OpenAI", "m", "key-1", "p");
  EXPECT_EQ(reply.outcome, ProviderOutcome::kAnswered);
  EXPECT_EQ(reply.answer, "secure");
  // Cleared before the server stops, so later tests do not trust this temporary certificate.
  agent_state().provider_endpoints.set_ca_file("");
  server.stop();
  thread.join();
}

}  // namespace
