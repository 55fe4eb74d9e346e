#pragma once
// The showcase page of the toolkit (every element, public API only).
#include "ui/toolkit/toolkit.h"

namespace bx::ui {

void draw_showcase(Page& st);
void register_showcase_components(Server& server);

}  // namespace bx::ui
