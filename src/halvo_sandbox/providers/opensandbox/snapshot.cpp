// halvo_sandbox.providers.opensandbox.snapshot: resolving snapshot names.
//
// The server addresses snapshots by generated ids, while templates are named;
// every rebuild adds a snapshot under the same name. Resolving a name is a
// scan of the server's listing, matching names here, newest first.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// Every page of the listing, keeping the snapshots named exactly `name`.
// Raises whatever a request or a page's fields raise.
void scan_pages(const Args& a, const Ref& manager, const Ref& name, const Ref& states, const Ref& page_size,
                const Ref& matches) {
    Ref snapshot_filter = a.global("SnapshotFilter");
    // Pages count from 1, and the loop ends only when the server sends no pagination or reports no
    // next page.
    for (long long page = 1;; ++page) {
        Ref filter = pykit::call(snapshot_filter, kw("states", states), kw("page_size", page_size),
                                 kw("page", pykit::integer(page)));
        Ref listing = pykit::call_method(manager, "list_snapshots", filter);
        Ref infos = pykit::attr(listing, "snapshot_infos");
        // A page without snapshots adds nothing but does not end the scan, because the pagination
        // below decides that.
        if (pykit::truthy(infos.get())) {
            Ref iterator = pykit::check(PyObject_GetIter(infos.get()));
            while (Ref info = pykit::next_item(iterator)) {
                Ref info_name = pykit::attr(info, "name");
                // Equality is exact, so a search for "base" does not pick up "base-2".
                if (pykit::check(PyObject_RichCompareBool(info_name.get(), name.get(), Py_EQ)))
                    pykit::check(PyList_Append(matches.get(), info.get()));
            }
        }
        Ref pagination = pykit::attr(listing, "pagination");
        if (!pykit::truthy(pagination.get())) return;
        Ref has_next = pykit::attr(pagination, "has_next_page");
        if (!pykit::truthy(has_next.get())) return;
    }
}

Ref list_snapshots_named(Args a) {
    Ref name = a["name"];
    // None leaves the listing unfiltered by state, so snapshots that are not ready are returned as
    // well.
    Ref states = pykit::truthy(a.borrow("ready_only")) ? pykit::list({a.global("SNAPSHOT_READY_STATE")}) : pykit::none();
    Ref matches = pykit::check(PyList_New(0));
    try {
        scan_pages(a, a["manager"], name, states, a["page_size"], matches);
    } catch (const pykit::Error& e) {
        // Only subclasses of Exception are turned into an empty answer. KeyboardInterrupt and
        // SystemExit derive from BaseException directly and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        // A failed scan answers "none": partial matches could hide the newest.
        Ref message =
            pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot lookup failed for %R: %S", name.get(), e.value()));
        pykit::call_method(a.global("logger"), "warning", message);
        return pykit::check(PyList_New(0));
    }
    // Sorting happens outside the try, so created_at values that cannot be compared raise instead
    // of counting as a failed lookup. Python's reverse sort is stable, so snapshots with equal
    // times keep the order of the listing.
    Ref by_creation = pykit::call(pykit::attr(pykit::import_module("operator"), "attrgetter"), "created_at");
    pykit::call_method(matches, "sort", kw("key", by_creation), kw("reverse", true));
    return matches;
}

// Creates a manager from the given configuration, lists the ready snapshots under the name and
// takes the first. A None result can mean either that nothing matched or that the listing failed,
// and only the logged warning tells them apart.
Ref newest_ready_snapshot_id(Args a) {
    Ref manager = pykit::call(pykit::attr(a.global("SandboxManagerSync"), "create"),
                              kw("connection_config", a["connection_config"]));
    Ref matches = pykit::call(a.global("list_snapshots_named"), manager, a["name"], kw("ready_only", true),
                              kw("page_size", a["page_size"]));
    // The list macros here and below do not check their argument, so whatever is bound to
    // list_snapshots_named must return a real list.
    if (PyList_GET_SIZE(matches.get()) == 0) return pykit::none();
    // Index 0 is the newest because the list is sorted in descending order. The item is borrowed
    // from the list, which stays alive until the id has been read.
    return pykit::attr(Ref::borrow(PyList_GET_ITEM(matches.get(), 0)), "id");
}

}  // namespace

const char* const providers_opensandbox_snapshot_doc =
    "Snapshot look-up shared by the OpenSandbox backend and template builder.\n"
    "\n"
    "Snapshot names are not unique on the server (each rebuild adds one), so a name\n"
    "resolves to its newest snapshot. Everything here is synchronous and blocks on\n"
    "the network: call it from a worker thread in async code.";

void body_providers_opensandbox_snapshot(pykit::Module& m) {
    // This import stays outside the try, so a failure here is not reported as a missing
    // OpenSandbox client.
    m.from_import("morlo_core.logging", "LoggerManager");
    // Absolute imports of the client's own top-level package, which shares its
    // last name with this package.
    try {
        // These names serve the signatures as well as the code above, and they are bound before
        // the functions are defined. An error from one of the three imports goes to the handler
        // with the install hint.
        m.from_import("opensandbox.config.connection_sync", "ConnectionConfigSync");
        m.from_import("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"});
        m.from_import("opensandbox.sync.manager", "SandboxManagerSync");
    } catch (const pykit::Error& e) {
        raise_install_hint(e,                                        "opensandbox is required for OpenSandbox snapshot lookup. Install it with: "
                                        "pip install 'halvo-sandbox[opensandbox]'");
    }
    m.set("SNAPSHOT_READY_STATE", pykit::str("Ready"));
    m.set("SNAPSHOT_FAILED_STATE", pykit::str("Failed"));
    // Both signatures below name this as the default page size, so it is set before them. With 250
    // snapshots and full pages, a scan takes three requests: 100, 100 and 50.
    m.set("SNAPSHOT_LIST_PAGE_SIZE", pykit::integer(100));
    // The list function logs its warning through this module global, so the name must stay bound.
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    m.def("list_snapshots_named",
          "(manager: SandboxManagerSync, name: str, *, ready_only: bool, page_size: int = SNAPSHOT_LIST_PAGE_SIZE)"
          " -> list[SnapshotInfo]",
          list_snapshots_named,
          "The snapshots named exactly ``name``, newest ``created_at`` first.\n\n"
          "``ready_only`` asks the server for \"Ready\" snapshots only. Every page is\n"
          "listed (names are matched here, not by the server). A failed request is\n"
          "logged as a warning and gives an empty list. ``manager`` stays the caller's.");
    m.def("newest_ready_snapshot_id",
          "(name: str, *, connection_config: ConnectionConfigSync, page_size: int = SNAPSHOT_LIST_PAGE_SIZE)"
          " -> str | None",
          newest_ready_snapshot_id,
          "The id of the newest \"Ready\" snapshot named ``name``, or None.\n\n"
          "Makes a manager of its own for the call; its failure propagates. A failed\n"
          "listing counts as no snapshot.");
}

}  // namespace halvo_sandbox
