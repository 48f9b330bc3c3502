// The table of the embedded page assets (console_assets.S): name, content type and bytes.
#include <cstring>
#include <string>

#include "console/console.h"

// Resolves an asset name to bytes linked into the program, so no file is opened at run time. Each
// macro use declares a start and an end symbol, the table ties the pair to a name and content
// type, and ConsoleAsset copies the range between them. C linkage keeps the symbol names
// unmangled, to match the assembly labels.
#define TV_ASSET(sym) extern "C" const char sym[]; extern "C" const char sym##_end[];
TV_ASSET(tv_asset_index_html)
TV_ASSET(tv_asset_app_js)
TV_ASSET(tv_asset_app_css)
TV_ASSET(tv_asset_print_js)
TV_ASSET(tv_asset_help_contents)
TV_ASSET(tv_asset_help_search)
TV_ASSET(tv_asset_help_helponhelp)
TV_ASSET(tv_asset_help_50)
TV_ASSET(tv_asset_help_9000)
TV_ASSET(tv_asset_help_700)
TV_ASSET(tv_asset_help_1000)
TV_ASSET(tv_asset_help_2000)
TV_ASSET(tv_asset_help_1700)

namespace {
struct Asset {
  const char* name;
  const char* type;
  // One past the last byte; the length comes from the two addresses, so the data needs no closing
  // zero.
  const char* begin;
  const char* end;
};

const char* const kHtml = "text/html; charset=utf-8";

// A new asset needs its TV_ASSET line above as well as a row here.
const Asset kAssets[] = {
    {"index.html", kHtml, tv_asset_index_html, tv_asset_index_html_end},
    {"app.js", "text/javascript; charset=utf-8", tv_asset_app_js, tv_asset_app_js_end},
    {"app.css", "text/css; charset=utf-8", tv_asset_app_css, tv_asset_app_css_end},
    {"print.js", "text/javascript; charset=utf-8", tv_asset_print_js, tv_asset_print_js_end},
    {"help/contents.html", kHtml, tv_asset_help_contents, tv_asset_help_contents_end},
    {"help/search.html", kHtml, tv_asset_help_search, tv_asset_help_search_end},
    {"help/helponhelp.html", kHtml, tv_asset_help_helponhelp, tv_asset_help_helponhelp_end},
    {"help/50.html", kHtml, tv_asset_help_50, tv_asset_help_50_end},
    {"help/9000.html", kHtml, tv_asset_help_9000, tv_asset_help_9000_end},
    {"help/700.html", kHtml, tv_asset_help_700, tv_asset_help_700_end},
    {"help/1000.html", kHtml, tv_asset_help_1000, tv_asset_help_1000_end},
    {"help/2000.html", kHtml, tv_asset_help_2000, tv_asset_help_2000_end},
    {"help/1700.html", kHtml, tv_asset_help_1700, tv_asset_help_1700_end},
};
}  // namespace

// On a miss, body and type stay untouched.
bool ConsoleAsset(const std::string& name, std::string* body, const char** type) {
  for (const Asset& a : kAssets) {
    // Whole, case-sensitive match: "app.js" is found, "/app.js" is not.
    if (name != a.name) continue;
    body->assign(a.begin, static_cast<size_t>(a.end - a.begin));
    *type = a.type;
    return true;
  }
  return false;
}
