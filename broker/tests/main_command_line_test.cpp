#include <gtest/gtest.h>

#include "main/command_line.h"

namespace zolt::cli {
namespace {

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/zolt-broker");
  return parse_command_line(args);
}

template <typename T>
T parsed(const std::vector<std::string>& args) {
  auto outcome = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return T{};
  }
  const Args& a = std::get<Args>(outcome);
  if (!a.command || !std::holds_alternative<T>(*a.command)) {
    ADD_FAILURE() << "another command";
    return T{};
  }
  return std::get<T>(*a.command);
}

TEST(MainCommandLineTest, NoSubcommandMeansServe) {
  auto outcome = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  EXPECT_FALSE(std::get<Args>(outcome).command.has_value());
}

TEST(MainCommandLineTest, DefaultsOfEveryCommand) {
  EXPECT_EQ(parsed<Serve>({"serve"}).data_dir, "broker/data");
  EXPECT_EQ(parsed<Serve>({"serve", "--data-dir", "rel/dir"}).data_dir, "rel/dir");
  EXPECT_EQ(parsed<Serve>({"serve", "--data-dir=/abs"}).data_dir, "/abs");

  const auto b = parsed<Bootstrap>({"bootstrap"});
  EXPECT_EQ(b.data_dir, "broker/data");
  EXPECT_FALSE(b.portal_bind.has_value());
  EXPECT_EQ(b.bootstrap_client_id, "zolt-admin");
  EXPECT_EQ(b.bootstrap_username, "admin");
  const auto b2 = parsed<Bootstrap>({"bootstrap", "--portal-bind", "127.0.0.1:9", "--data-dir", "d",
                                     "--bootstrap-client-id", "c", "--bootstrap-username", "u"});
  EXPECT_EQ(b2.portal_bind, "127.0.0.1:9");
  EXPECT_EQ(b2.data_dir, "d");
  EXPECT_EQ(b2.bootstrap_client_id, "c");
  EXPECT_EQ(b2.bootstrap_username, "u");

  const auto r = parsed<RecoverAdmin>({"recover-admin"});
  EXPECT_EQ(r.data_dir, "broker/data");
  EXPECT_EQ(r.client_id, "zolt-admin");
  EXPECT_EQ(r.username, "admin");
  EXPECT_FALSE(r.password_file.has_value());
  EXPECT_FALSE(r.password_stdin);
  EXPECT_FALSE(r.generate);
  EXPECT_TRUE(parsed<RecoverAdmin>({"recover-admin", "--generate"}).generate);
  EXPECT_TRUE(parsed<RecoverAdmin>({"recover-admin", "--password-stdin"}).password_stdin);
  EXPECT_EQ(parsed<RecoverAdmin>({"recover-admin", "--password-file", "p"}).password_file, "p");

  const auto a = parsed<AesOnlyPublicKey>({"aes-only-public-key"});
  EXPECT_FALSE(a.private_key || a.private_key_file || a.private_key_stdin);
  // A key may begin with a hyphen; the = form always carries it.
  EXPECT_EQ(parsed<AesOnlyPublicKey>({"aes-only-public-key", "--private-key=-abc"}).private_key,
            "-abc");
  EXPECT_EQ(parsed<GenerateManagementServiceKey>(
                {"generate-management-service-key", "--private-key-file", "k/s.pem"})
                .private_key_file,
            "k/s.pem");
  EXPECT_EQ(parsed<ManagementServicePublicKey>(
                {"management-service-public-key", "--private-key-file", "s.pem"})
                .private_key_file,
            "s.pem");
  parsed<GenerateAesOnlyPrivateKey>({"generate-aes-only-private-key"});
}

// "--name=" gives the option the empty value, exactly as "--name ''" would; the command's own
// checks then answer it.
TEST(MainCommandLineTest, AnEmptyEqualsValueIsTheOptionsValue) {
  EXPECT_EQ(parsed<RecoverAdmin>({"recover-admin", "--client-id=", "--generate"}).client_id, "");
  EXPECT_EQ(parsed<RecoverAdmin>({"recover-admin", "--username=", "--client-id=c"}).username, "");
  EXPECT_EQ(parsed<Bootstrap>({"bootstrap", "--bootstrap-username="}).bootstrap_username, "");
  EXPECT_EQ(parsed<Bootstrap>({"bootstrap", "--portal-bind="}).portal_bind, "");
  EXPECT_EQ(parsed<AesOnlyPublicKey>({"aes-only-public-key", "--private-key="}).private_key, "");
  EXPECT_EQ(parsed<Serve>({"serve", "--data-dir="}).data_dir, "");
}

TEST(MainCommandLineTest, PathsAreTakenAsGivenButTextsMustBeUtf8) {
  EXPECT_EQ(parsed<Serve>({"serve", "--data-dir", "caf\xe9"}).data_dir, "caf\xe9");
  auto outcome = parse({"bootstrap", "--bootstrap-username", "caf\xe9"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  EXPECT_EQ(std::get<ParseExit>(outcome).status, 2);
}

TEST(MainCommandLineTest, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"serv"},
      {"SERVE"},
      {"--data-dir", "x"},
      {"serve", "--version"},
      {"serve", "-V"},
      {"serve", "--data-dir"},
      {"serve", "--data-dir", "a", "--data-dir", "b"},
      {"serve", "extra"},
      {"serve", "bootstrap"},
      {"generate-management-service-key"},
      {"management-service-public-key"},
      {"generate-aes-only-private-key", "--private-key", "x"},
      {"aes-only-public-key", "--private-key", "x", "--private-key-stdin"},
      {"aes-only-public-key", "--private-key", "x", "--private-key-file", "f"},
      {"aes-only-public-key", "--private-key-file", "f", "--private-key-stdin"},
      {"aes-only-public-key", "--private-key-stdin", "--private-key-stdin"},
      {"aes-only-public-key", "--private-key-stdin=false"},
      {"aes-only-public-key", "--private-key-stdin=true"},
      {"recover-admin", "--generate", "--password-stdin"},
      {"recover-admin", "--generate", "--password-file", "f"},
      {"recover-admin", "--password-stdin", "--password-file", "f"},
      {"recover-admin", "--generate", "--generate"},
      {"recover-admin", "--generate=false"},
      {"recover-admin", "--generate="},
      {"serve", "--data-dir=", "--data-dir=x"},
      {"recover-admin", "-g"},
      {"help", "nope"},
      {"--help=yes"},
  };
  for (const auto& args : cases) {
    auto outcome = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << testing::PrintToString(args);
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Usage: zolt-broker"), std::string::npos) << exit.err;
  }
}

TEST(MainCommandLineTest, HelpAndVersionEndWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // a text the output must hold
  };
  const Case cases[] = {
      {{"--version"}, "zolt-broker 1.0.5\n"},
      {{"-V"}, "zolt-broker 1.0.5\n"},
      {{"--help"}, "Run the ZOLT broker service"},
      {{"-h"}, "recover-admin"},
      {{"help"}, "generate-management-service-key"},
      {{"help", "bootstrap"}, "Address for the browser administration portal on first bootstrap"},
      {{"bootstrap", "--help"}, "BOOTSTRAP_CLIENT_ID"},
      {{"recover-admin", "-h"}, "Generate and print a one-time replacement password"},
      {{"serve", "--help"}, "DATA_DIR"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << testing::PrintToString(c.args);
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.empty());
    EXPECT_NE(exit.out.find(c.expected), std::string::npos) << exit.out;
  }
  EXPECT_EQ(std::get<ParseExit>(parse({"--version"})).out, "zolt-broker 1.0.5\n");
}

}  // namespace
}  // namespace zolt::cli
