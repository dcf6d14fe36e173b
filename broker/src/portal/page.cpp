// A stand-in page until the administration page is embedded at build time.
#include "portal/page.h"

namespace zolt::portal {

std::string_view admin_page_html() {
  return R"html(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>ZOLT administration</title></head>
<body><h1>ZOLT administration</h1><p>The administration page is not built yet; the JSON API is
served under /api/v1/.</p></body>
</html>
)html";
}

}  // namespace zolt::portal
