#include "config/content_policy.h"

#include <gtest/gtest.h>

using quillmat::config::app_content_policy;

TEST(ContentPolicy, DevelopmentServerIsAdmittedOnlyWhereItsPagesNeedIt) {
    const std::string shipped = app_content_policy().render();
    EXPECT_EQ(shipped.find("localhost:5173"), std::string::npos);

    const std::string dev = app_content_policy("http://localhost:5173").render();
    EXPECT_EQ(dev,
              "default-src 'self'; script-src 'self' http://localhost:5173; "
              "style-src 'self' 'unsafe-inline' http://localhost:5173; "
              "img-src 'self' asset: http://asset.localhost data: http://localhost:5173; "
              "media-src 'self' asset: http://asset.localhost; "
              "connect-src 'self' ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173; "
              "font-src 'self' data:; object-src 'none'; frame-src 'none'; child-src 'none'; base-uri 'self'");
}
