import QtQml

// A stand-in for kestu::PendingOperation in tests: an asynchronous operation that ends when the
// test calls finish() or fail().
QtObject {
    property bool isFinished: false
    property bool failed: false
    property var result
    property string error
    signal finished()

    function finish(value) {
        if (isFinished) return
        result = value
        isFinished = true
        finished()
    }
    function fail(message) {
        if (isFinished) return
        error = message
        failed = true
        isFinished = true
        finished()
    }
}
