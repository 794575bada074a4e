#pragma once

#include "KestrunePlatform/Desktop/UpdateBackend.hpp"

#include <QString>

namespace kestrune {

// The update checker's own answer to the user.
struct UpdateDialog {
    // The dialog's text for an outcome.
    static QString message(const UpdateBackend::Outcome& outcome);
    // Shows it (modeless); "Open Release Page" opens an available version's page.
    static void show(const UpdateBackend::Outcome& outcome);
};

} // namespace kestrune
