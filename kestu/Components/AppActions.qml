pragma Singleton
import QtQml

// Actions that only the application shell can carry out, set by the shell once at start-up and
// called by the shared controls ("Manage Models…" in the model picker opens the settings window).
QtObject {
    // function(): opens the application's settings window. Null until the shell sets it.
    property var openSettings: null
}
