#pragma once

#include "KestrunePlatform/Display/X11DisplayConnection.hpp"

#include <memory>

namespace kestrune {

// Undoes everything `connection` changed: the layout it moved or mirrored, its virtual displays, the screen size.
void undoEverything(X11DisplayServer::Connection& connection) KESTRUNE_EXCLUDES(connection.lock);
// Keeps `connection` among those X11DisplayServer::restoreAllForExit() undoes, for as long as it lives.
void restoreAtExit(const std::shared_ptr<X11DisplayServer::Connection>& connection);

} // namespace kestrune
