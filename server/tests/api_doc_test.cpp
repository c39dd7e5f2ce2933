// docs/api.md against the relay's route table: every route the router serves has a heading
// "### `METHOD /path`" in the document, and every such heading names a route that exists, so
// the phone developers' reference and the code cannot drift apart.
#include "routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace larkhome::server {
namespace {

std::string ReadApiDoc() {
    std::ifstream in(LARKHOME_API_DOC, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "METHOD /path" of every heading of the form ### `METHOD /path`.
std::set<std::string> DocumentedRoutes(const std::string& doc) {
    static const std::regex kHeading(R"(^#{2,4} `([A-Z]+ /[^`\s]*)`)", std::regex::multiline);
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kHeading); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

TEST(ApiDoc, EveryRouteIsDocumentedAndNoOther) {
    const std::string doc = ReadApiDoc();
    ASSERT_FALSE(doc.empty()) << "cannot read " << LARKHOME_API_DOC;
    const std::set<std::string> documented = DocumentedRoutes(doc);

    const http::Router router = BuildRouter();
    std::set<std::string> served;
    std::string missing;
    for (const http::Route& route : router.routes()) {
        const std::string name = route.method + " " + route.pattern;
        served.insert(name);
        if (!documented.count(name)) missing += "\n  ### `" + name + "`";
    }
    EXPECT_TRUE(missing.empty()) << "routes without a section in docs/api.md:" << missing;

    std::string stale;
    for (const std::string& name : documented)
        if (!served.count(name)) stale += "\n  " + name;
    EXPECT_TRUE(stale.empty()) << "docs/api.md documents routes the router does not serve:" << stale;
}

// The check itself: a heading is found only in its exact form.
TEST(ApiDoc, HeadingsAreReadExactly) {
    const std::set<std::string> found = DocumentedRoutes(
        "### `GET /api/health`\n"
        "#### `HEAD /api/v1/resources/:id/stream`\n"
        "text mentioning `POST /api/v1/auth/login` in passing\n"
        "### GET /api/v1/devices without quotes\n");
    EXPECT_EQ(found, (std::set<std::string>{"GET /api/health", "HEAD /api/v1/resources/:id/stream"}));
}

}  // namespace
}  // namespace larkhome::server
