#pragma once

#include <webkit2/webkit2.h>

#include <span>

#include "page_tree.h"

namespace varnok::shell {

// Serves `page` under kPageScheme on `context`. The files must outlive the context.
void registerPageScheme(WebKitWebContext* context, std::span<const PageFile> page);

}  // namespace varnok::shell
