#pragma once

#include <webkit2/webkit2.h>

namespace tavlo {

// Lets WebDriver (WebKitWebDriver) drive the view: only with --automation. The view must be
// created with is-controlled-by-automation set and outlive the context.
void allow_automation(WebKitWebContext* context, WebKitWebView* const* view);

}  // namespace tavlo
