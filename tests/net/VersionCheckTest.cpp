#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "logs/Log.h"
#include "net/HttpEndpoint.h"
#include "net/VersionCheck.h"
#include "support/TestSupport.h"

namespace {

} // namespace

TEST(HttpEndpoint, ParsesHttpAndHttpsUrls)
{
    HttpEndpoint endpoint;
    ASSERT_TRUE(ParseHttpUrl(L"https://tools.halvora.example/zcu/ZCUVersion.txt", endpoint));
    EXPECT_EQ(L"tools.halvora.example", endpoint.host);
    EXPECT_EQ(443, endpoint.port);
    EXPECT_TRUE(endpoint.secure);
    EXPECT_EQ(L"/zcu/ZCUVersion.txt", endpoint.object);

    ASSERT_TRUE(ParseHttpUrl(L"http://127.0.0.1:8080/v/x.txt?stage=2", endpoint));
    EXPECT_EQ(L"127.0.0.1", endpoint.host);
    EXPECT_EQ(8080, endpoint.port);
    EXPECT_FALSE(endpoint.secure);
    EXPECT_EQ(L"/v/x.txt?stage=2", endpoint.object);

    ASSERT_TRUE(ParseHttpUrl(L"http://staging.halvora.example", endpoint));
    EXPECT_EQ(80, endpoint.port);
    EXPECT_EQ(L"/", endpoint.object);

    ASSERT_TRUE(ParseHttpUrl(L"HTTPS://Upload.Halvora.Example:8443/api/", endpoint));
    EXPECT_EQ(8443, endpoint.port);
    EXPECT_TRUE(endpoint.secure);
}

TEST(HttpEndpoint, RefusesWhatIsNotAPlainWebAddress)
{
    HttpEndpoint endpoint;
    endpoint.host = L"unchanged";
    for (const wchar_t* url : {L"", L"tools.halvora.example/zcu", L"ftp://tools.halvora.example/x",
                               L"file:///C:/x.txt", L"https://user:secret@tools.halvora.example/x", L"http://",
                               L"not a url at all"}) {
        EXPECT_FALSE(ParseHttpUrl(url, endpoint)) << url;
    }
    EXPECT_FALSE(ParseHttpUrl(L"http://h.example/" + std::wstring(5000, L'a'), endpoint));
    EXPECT_EQ(L"unchanged", endpoint.host);
}

TEST(VersionEndpoint, FixedHostsWithoutOverride)
{
    SetEnvironmentVariableW(VersionUrlVariable, nullptr);
    const HttpEndpoint production = GetVersionEndpoint(false);
    EXPECT_EQ(L"tools.halvora.example", production.host);
    EXPECT_EQ(443, production.port);
    EXPECT_TRUE(production.secure);
    EXPECT_EQ(L"zcu/ZCUVersion.txt", production.object);

    const HttpEndpoint test = GetVersionEndpoint(true);
    EXPECT_EQ(L"cdntest.halvora.example", test.host);
    EXPECT_EQ(443, test.port);
    EXPECT_TRUE(test.secure);
    EXPECT_EQ(L"zcu/ZCUVersion.txt", test.object);
}

TEST(VersionEndpoint, OverrideWinsForBothHostsUnlessMalformed)
{
    {
        ScopedVariable url(L"ZRA_VERSION_URL", L"http://127.0.0.1:5555/staging/ZCUVersion.txt");
        for (bool testHost : {false, true}) {
            const HttpEndpoint endpoint = GetVersionEndpoint(testHost);
            EXPECT_EQ(L"127.0.0.1", endpoint.host);
            EXPECT_EQ(5555, endpoint.port);
            EXPECT_FALSE(endpoint.secure);
            EXPECT_EQ(L"/staging/ZCUVersion.txt", endpoint.object);
        }
    }
    ScopedVariable url(L"ZRA_VERSION_URL", L"ftp://127.0.0.1/ZCUVersion.txt");
    EXPECT_EQ(L"tools.halvora.example", GetVersionEndpoint(false).host);
}

TEST(VersionCheck, ClosedPortGivesEmptyTextQuicklyAndSilently)
{
    ScopedTempDir temp(L"vcheck");
    ScopedTempFolderOverride tempFolder(temp.Path());
    // Nothing listens on loopback port 1: the connection is refused at once.
    ScopedVariable url(L"ZRA_VERSION_URL", L"http://127.0.0.1:1/zcu/ZCUVersion.txt");
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ("", GetLatestVersionInfo(false));
    EXPECT_LT(GetTickCount64() - started, VersionCheckBudgetMs);
    EXPECT_EQ(std::string::npos, ReadFileBytes(GetDebugLog().GetFilePath()).find("GetLatestVersionInfo"));
}
