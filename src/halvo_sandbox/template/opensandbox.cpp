// halvo_sandbox.template.opensandbox: OpenSandbox templates as named snapshots
// of a prepared build sandbox.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"
#include "halvo_sandbox/providers/opensandbox/messages.hpp"

#include <string>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// The logger is looked up in the module globals on each call, so a logger replaced there takes
// effect at once.
void log(const Args& a, const char* level, const Ref& message) { pykit::call_method(a.global("logger"), level, message); }

Ref text_of_exception(const pykit::Error& e) { return pykit::check(PyObject_Str(e.value())); }

// `attr` of `o`, None when it has no such attribute.
Ref lenient_attr(const Ref& o, const char* name) {
    Ref value = pykit::optional_attr(o.get(), name);
    return value ? value : pykit::none();
}

// ---- construction and usability ----------------------------------------------------------

Ref init(Args a) {
    Ref self = a.self();
    // Each argument is stored under its own name with an underscore, so api_key becomes _api_key.
    // The other methods read these attributes by literal name: a renamed setting must change here,
    // in the __init__ signature and at every reader.
    for (const char* name : {"api_key", "domain", "protocol", "use_server_proxy", "ready_timeout",
                             "snapshot_ready_timeout", "snapshot_poll_interval", "pool_ref"}) {
        std::string attribute = std::string("_") + name;
        pykit::set_attr(self.get(), attribute.c_str(), a[name]);
    }
    return pykit::none();
}

Ref provider(Args a) { return pykit::attr(a.global("SandboxProvider"), "OPENSANDBOX"); }

Ref supports_build(Args) { return pykit::boolean(true); }

// Goes through _resolve_ref and so through _snapshots_named, both called as Python methods, which
// lets a subclass change the look-up in one place.
Ref is_usable(Args a) {
    Ref ref = pykit::call_method(a.self(), "_resolve_ref", a["template_id"]);
    return pykit::boolean(!ref.is_none());
}

// Returns the name, not a snapshot id. An empty list is falsy and gives None, whether nothing is
// ready or the look-up failed.
Ref resolve_ref(Args a) {
    Ref template_id = a["template_id"];
    Ref ready = pykit::call_method(a.self(), "_snapshots_named", template_id, kw("ready_only", true));
    return pykit::truthy(ready.get()) ? template_id : pykit::none();
}

Ref snapshots_named(Args a) {
    Ref name = a["name"];
    try {
        // The manager is created inside the try, so a bad connection setting is also logged and
        // answered with an empty list instead of being raised.
        Ref manager = pykit::call_method(a.self(), "_manager");
        return pykit::call(a.global("list_snapshots_named"), manager, name, kw("ready_only", a["ready_only"]));
    } catch (const pykit::Error& e) {
        // Errors outside Exception, such as KeyboardInterrupt and SystemExit, are passed on. The
        // other handlers of this kind below follow the same rule, so an interrupt is not swallowed
        // as a failed server call.
        if (!e.matches(PyExc_Exception)) throw;
        log(a, "warning",
            pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot lookup failed for %R: %S", name.get(), e.value())));
        return pykit::check(PyList_New(0));
    }
}

// Built anew on each call from the stored settings. The stored ready timeout, a number of seconds,
// doubles as the request timeout and is wrapped in a timedelta: 30 becomes timedelta(seconds=30).
Ref connection_config(Args a) {
    Ref self = a.self();
    Ref request_timeout = pykit::call(a.global("timedelta"), kw("seconds", pykit::attr(self, "_ready_timeout")));
    return pykit::call(a.global("ConnectionConfigSync"), kw("domain", pykit::attr(self, "_domain")),
                       kw("protocol", pykit::attr(self, "_protocol")), kw("api_key", pykit::attr(self, "_api_key")),
                       kw("request_timeout", request_timeout),
                       kw("use_server_proxy", pykit::attr(self, "_use_server_proxy")));
}

Ref manager(Args a) {
    Ref config = pykit::call_method(a.self(), "_connection_config");
    return pykit::call(pykit::attr(a.global("SandboxManagerSync"), "create"), kw("connection_config", config));
}

// Both failure paths of build end here. The logs argument carries the pip output gathered so far,
// so a snapshot that fails after a good install still shows it.
Ref failed(Args a) {
    return pykit::call(a.global("TemplateBuildResult"),
                       kw("status", pykit::attr(a.global("TemplateBuildStatus"), "FAILED")),
                       kw("template_ref", pykit::none()), kw("detail", a["detail"]), kw("logs", a["logs"]));
}

// ---- registry credentials ------------------------------------------------------------------

// A field's value read from the instance's own dict: reading a deprecated
// field as an attribute warns, and the build reads these set or not.
Ref raw_field(const Ref& spec, const char* name) {
    // An object without a __dict__, or whose dict lacks the name, falls back to a normal attribute
    // read, which raises if the attribute is missing there too.
    Ref fields = pykit::optional_attr(spec.get(), "__dict__");
    if (!fields || !PyDict_Check(fields.get())) return pykit::attr(spec, name);
    // The lookup returns a borrowed pointer, or null when the key is absent. Ref::borrow therefore
    // takes its own reference, and null has to be tested before it.
    PyObject* value = PyDict_GetItemString(fields.get(), name);
    return value ? Ref::borrow(value) : pykit::attr(spec, name);
}

// Picks the image in the order image, base_template, Config.DEFAULT_IMAGE, where None and the
// empty string both count as unset. Without a login the result is the bare reference; with one it
// is a SandboxImageSpec that carries the username and password.
Ref image_arg(Args a) {
    Ref spec = a["spec"];
    Ref image = pykit::attr(spec, "image");
    if (!pykit::truthy(image.get())) image = raw_field(spec, "base_template");
    if (!pykit::truthy(image.get())) image = pykit::attr(a.global("Config"), "DEFAULT_IMAGE");
    Ref auth = pykit::attr(spec, "registry_auth");
    if (auth.is_none()) return image;
    Ref pair = pykit::call_method(a.self(), "_to_basic_credentials", auth);
    // Turning the result into a tuple lets an overriding _to_basic_credentials return a list or
    // another iterable. The size is tested before PyTuple_GET_ITEM, which does no bounds check of
    // its own.
    Ref items = pykit::check(PySequence_Tuple(pair.get()));
    if (PyTuple_GET_SIZE(items.get()) != 2) pykit::raise(PyExc_ValueError, "registry credentials must be a pair");
    Ref image_auth = pykit::call(a.global("SandboxImageAuth"), kw("username", Ref::borrow(PyTuple_GET_ITEM(items.get(), 0))),
                                 kw("password", Ref::borrow(PyTuple_GET_ITEM(items.get(), 1))));
    return pykit::call(a.global("SandboxImageSpec"), kw("image", image), kw("auth", image_auth));
}

// Tries the three auth models in turn and gives (username, password) in that order, which
// _image_arg relies on. The model classes are looked up in the module globals.
Ref to_basic_credentials(Args a) {
    Ref auth = a["auth"];
    auto instance_of = [&](const char* model) {
        // PyObject_IsInstance answers 1, 0 or -1 for an error. The check turns the error into an
        // exception, so it is not mistaken for "no".
        return pykit::check(PyObject_IsInstance(auth.get(), a.global(model).get())) == 1;
    };
    // Secrets are revealed only here, for the server's image pull.
    if (instance_of("BasicAuth")) {
        Ref username = pykit::attr(auth, "username");
        return pykit::tuple({username, pykit::call_method(auth, "reveal_password")});
    }
    if (instance_of("AwsAuth")) return pykit::call_method(a.self(), "_ecr_credentials", auth);
    // Google's registries accept a service-account key as a basic login: the fixed user name
    // _json_key with the whole JSON text as password.
    if (instance_of("GcpAuth"))
        return pykit::tuple({pykit::str("_json_key"), pykit::call_method(auth, "resolved_service_account_json")});
    // The message names only the type of the object, since its text could contain the credentials.
    Ref type_name = pykit::attr(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(auth.get()))), "__name__");
    Ref message = pykit::check(PyUnicode_FromFormat("Unsupported registry auth: %S", type_name.get()));
    throw pykit::Error(pykit::call(PyExc_ValueError, message));
}

// The server pulls the image itself and takes only a username and password,
// so AWS keys are exchanged here for a short-lived ECR login.
Ref ecr_credentials(Args a) {
    Ref auth = a["auth"];
    // Imported when needed, so the module loads without boto3 and only an AwsAuth login requires
    // it.
    Ref base64 = pykit::import_module("base64");
    Ref boto3 = pykit::import_module("boto3");
    Ref key_id = pykit::attr(auth, "access_key_id");
    Ref secret = pykit::call_method(auth, "reveal_secret_key");
    Ref region = pykit::attr(auth, "region");
    // The keys are passed explicitly, so boto3 uses them rather than credentials from the
    // environment or a profile on the build host.
    Ref client = pykit::call(pykit::attr(boto3, "client"), "ecr", kw("aws_access_key_id", key_id),
                             kw("aws_secret_access_key", secret), kw("region_name", region));
    Ref response = pykit::call_method(client, "get_authorization_token");
    Ref entries = pykit::item(response.get(), pykit::str("authorizationData").get());
    Ref first = pykit::item(entries.get(), pykit::integer(0).get());
    Ref token = pykit::item(first.get(), pykit::str("authorizationToken").get());
    // The token is the base64 form of "user:password" and decodes to bytes, hence the UTF-8 decode
    // that follows.
    Ref decoded = pykit::call(pykit::attr(base64, "b64decode"), token);
    Ref login = pykit::call_method(decoded, "decode", "utf-8");
    // At most one split, so a colon inside the password survives: "AWS:ab:cd" gives "AWS" and
    // "ab:cd".
    Ref parts = pykit::call_method(login, "split", ":", 1);
    // A login without a colon leaves a one-element list. It has to be refused here because
    // PyList_GET_ITEM does not check its index.
    if (PyList_GET_SIZE(parts.get()) != 2)
        pykit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    return pykit::tuple({Ref::borrow(PyList_GET_ITEM(parts.get(), 0)), Ref::borrow(PyList_GET_ITEM(parts.get(), 1))});
}

// ---- the build -------------------------------------------------------------------------------


// pip reads an entry beginning with "-" as one of its own options (another
// index, a requirements file), which would change what the install fetches;
// such an entry is refused. Named by position: it may carry a token.
void refuse_option_packages(const Ref& packages) {
    // Called by build before the sandbox is created, so a refused list costs no sandbox. For
    // ["requests", "-r x.txt"] the error names packages[1].
    Ref iterator = pykit::check(PyObject_GetIter(packages.get()));
    Py_ssize_t index = 0;
    while (Ref entry = pykit::next_item(iterator)) {
        // The length test guards the read of character 0, which an empty string does not have. An
        // entry that is not a string is skipped here.
        if (PyUnicode_Check(entry.get()) && PyUnicode_GET_LENGTH(entry.get()) > 0 &&
            PyUnicode_READ_CHAR(entry.get(), 0) == '-') {
            Ref message = pykit::check(PyUnicode_FromFormat(
                "packages[%zd] starts with '-': pip options are not accepted as package names", index));
            throw pykit::Error(pykit::call(PyExc_ValueError, message));
        }
        ++index;
    }
}

// The shell-quoted packages as the log line shows them: a login inside a URL
// (git+https://<token>@host/...) is masked; the command itself keeps it.
Ref shown_packages(const Ref& quoted) {
    // Works on a copy. The list passed in stays unmasked, because the command that really runs is
    // joined from it.
    Ref masked = pykit::check(PyList_New(0));
    Ref sub = pykit::attr(pykit::import_module("re"), "sub");
    Ref iterator = pykit::check(PyObject_GetIter(quoted.get()));
    while (Ref entry = pykit::next_item(iterator)) {
        Ref shown = pykit::call(sub, "://[^/?#]*@", "://***@", entry);
        pykit::check(PyList_Append(masked.get(), shown.get()));
    }
    return pykit::call_method(pykit::str(" "), "join", masked);
}

// A record without logs gives empty text, so callers get a string and need no None test.
Ref stream_text(const Ref& logs, const char* stream) {
    if (logs.is_none()) return pykit::str("");
    return opensandbox::joined_message_texts(lenient_attr(logs, stream));
}

// The order is part of the contract: _install_packages takes index 0 as stdout and index 1 as
// stderr.
Ref execution_output(Args a) {
    Ref logs = lenient_attr(a["execution"], "logs");
    return pykit::tuple({stream_text(logs, "stdout"), stream_text(logs, "stderr")});
}

// Builds two texts from the same quoted list, one to run and one masked for the log. A failed
// install is raised as RuntimeError, which build turns into a FAILED result.
Ref install_packages(Args a) {
    Ref sandbox = a["sandbox"];
    Ref quote = pykit::attr(a.global("shlex"), "quote");
    Ref quoted = pykit::check(PyList_New(0));
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("packages")));
    // Each entry is quoted on its own. Unquoted, "requests>=2" would be read by the shell as a
    // redirection into a file. PyList_Append takes its own reference, so the temporary may go at
    // the end of the statement.
    while (Ref package = pykit::next_item(iterator))
        pykit::check(PyList_Append(quoted.get(), pykit::call(quote, package).get()));
    Ref joined = pykit::call_method(pykit::str(" "), "join", quoted);
    Ref shown = shown_packages(quoted);
    log(a, "info",
        pykit::check(PyUnicode_FromFormat("Installing packages into OpenSandbox build sandbox: %U", shown.get())));
    // One command for the whole list lets pip resolve the packages together rather than one after
    // another.
    Ref command = pykit::check(PyUnicode_FromFormat("pip install -q %U", joined.get()));
    Ref record = pykit::call_method(pykit::attr(sandbox, "commands"), "run", command);
    Ref output = pykit::call_method(a.self(), "_execution_output", record);
    Ref stdout_text = pykit::item(output.get(), pykit::integer(0).get());
    Ref stderr_text = pykit::item(output.get(), pykit::integer(1).get());
    // The three outcome fields are read leniently: one the record lacks becomes None, which counts
    // below as no sign of failure.
    Ref error = lenient_attr(record, "error");
    Ref exit_code = lenient_attr(record, "exit_code");
    Ref success = lenient_attr(record, "success");
    Ref zero = pykit::integer(0);
    // Any one sign is enough: a truthy error, a known exit code other than 0, or success being
    // exactly False. An exit code of 1 fails the install; a record with all three fields None
    // passes, which is why success is tested by identity and not by truth.
    bool failed = pykit::truthy(error.get()) ||
                  (!exit_code.is_none() &&
                   pykit::check(PyObject_RichCompareBool(exit_code.get(), zero.get(), Py_NE)) == 1) ||
                  success.is(Py_False);
    if (failed) {
        // Prefers stderr, where pip writes its errors, then the error object's text, and stdout
        // only when both are empty.
        Ref reason = pykit::truthy(stderr_text.get())  ? stderr_text
                     : pykit::truthy(error.get()) ? pykit::check(PyObject_Str(error.get()))
                                                  : stdout_text;
        Ref message = pykit::check(PyUnicode_FromFormat("pip install failed: %S", reason.get()));
        throw pykit::Error(pykit::call(PyExc_RuntimeError, message));
    }
    // With one stream empty the other is returned alone, so the newline is added only between two
    // real texts. If both are empty, the result is the empty stderr text.
    if (!pykit::truthy(stdout_text.get())) return stderr_text;
    if (!pykit::truthy(stderr_text.get())) return stdout_text;
    return pykit::check(PyUnicode_FromFormat("%U\n%U", stdout_text.get(), stderr_text.get()));
}

Ref wait_until_ready(Args a) {
    Ref self = a.self();
    Ref snapshot_id = a["snapshot_id"];
    // One manager serves all polls. It is created outside the try, so a failure here is raised to
    // build and not reported as a snapshot that never became ready.
    Ref manager = pykit::call_method(self, "_manager");
    Ref time_module = a.global("time");
    Ref ready_timeout = pykit::attr(self, "_snapshot_ready_timeout");
    Ref started = pykit::call(pykit::attr(time_module, "monotonic"));
    // The monotonic clock keeps the deadline right when the system time is changed during the
    // wait.
    Ref deadline = pykit::check(PyNumber_Add(started.get(), ready_timeout.get()));
    Ref ready_state = a.global("SNAPSHOT_READY_STATE");
    Ref failed_state = a.global("SNAPSHOT_FAILED_STATE");
    while (true) {
        Ref now = pykit::call(pykit::attr(time_module, "monotonic"));
        // The deadline itself is already too late, so a timeout of 0 gives False without a single
        // poll.
        if (pykit::check(PyObject_RichCompareBool(now.get(), deadline.get(), Py_LT)) != 1) break;
        Ref info;
        try {
            // One failed request ends the wait with False; there is no retry.
            info = pykit::call_method(manager, "get_snapshot", snapshot_id);
        } catch (const pykit::Error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(a, "warning", pykit::check(PyUnicode_FromFormat("OpenSandbox get_snapshot failed for %S: %S",
                                                                snapshot_id.get(), e.value())));
            return pykit::boolean(false);
        }
        Ref status = pykit::attr(info, "status");
        // A snapshot without a status yet gets an empty state, so state is not read from None.
        Ref state = pykit::truthy(status.get()) ? pykit::attr(status, "state") : pykit::str("");
        if (pykit::check(PyObject_RichCompareBool(state.get(), ready_state.get(), Py_EQ)) == 1)
            return pykit::boolean(true);
        if (pykit::check(PyObject_RichCompareBool(state.get(), failed_state.get(), Py_EQ)) == 1) {
            Ref server_message = pykit::attr(status, "message");
            log(a, "warning", pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot %S failed: %S", snapshot_id.get(),
                                                                server_message.get())));
            return pykit::boolean(false);
        }
        // The deadline is tested after the sleep and before the next request. With a timeout of 5
        // and an interval of 2, polls fall at about 0, 2 and 4 seconds; the wait ends at 6 without
        // a last look.
        pykit::call(pykit::attr(time_module, "sleep"), pykit::attr(self, "_snapshot_poll_interval"));
    }
    log(a, "warning", pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot %S not Ready within %Ss",
                                                        snapshot_id.get(), ready_timeout.get())));
    return pykit::boolean(false);
}

// Cleanup is best effort and returns None even when it fails, so a build whose snapshot is ready
// still succeeds. The outer try covers the manager and the listing, the inner one a single
// deletion.
Ref replace_older_snapshots(Args a) {
    Ref self = a.self();
    Ref name = a["name"];
    Ref keep_id = a["keep_id"];
    try {
        Ref manager = pykit::call_method(self, "_manager");
        // With ready_only false, failed and unfinished snapshots of the name are listed as well
        // and are removed along with the old ready ones.
        Ref snapshots = pykit::call_method(self, "_snapshots_named", name, kw("ready_only", false));
        Ref iterator = pykit::check(PyObject_GetIter(snapshots.get()));
        while (Ref snapshot = pykit::next_item(iterator)) {
            Ref snapshot_id = pykit::attr(snapshot, "id");
            // Compared by value, since the id in the listing is a different object from the one
            // the build holds. Without this test the new snapshot would be deleted too.
            if (pykit::check(PyObject_RichCompareBool(snapshot_id.get(), keep_id.get(), Py_EQ)) == 1) continue;
            // Handled per snapshot, so one that cannot be deleted does not keep the rest from
            // being tried.
            try {
                pykit::call_method(manager, "delete_snapshot", snapshot_id);
                log(a, "info", pykit::check(PyUnicode_FromFormat("Deleted old OpenSandbox snapshot %S (name=%S)",
                                                                 snapshot_id.get(), name.get())));
            } catch (const pykit::Error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log(a, "warning", pykit::check(PyUnicode_FromFormat("Failed to delete old snapshot %S: %S",
                                                                    snapshot_id.get(), e.value())));
            }
        }
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(a, "warning", pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot cleanup failed for %R: %S",
                                                            name.get(), e.value())));
    }
    return pykit::none();
}

Ref dispose_build_sandbox(Args a) {
    Ref sandbox = a["sandbox"];
    // None means that the build stopped before a sandbox existed, so there is nothing to dispose
    // of.
    if (sandbox.is_none()) return pykit::none();
    try {
        pykit::call_method(sandbox, "kill");
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(a, "warning", pykit::check(PyUnicode_FromFormat("Error killing build sandbox: %S", e.value())));
    }
    // A separate try, so the sandbox is closed even if killing it failed.
    try {
        pykit::call_method(sandbox, "close");
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(a, "warning", pykit::check(PyUnicode_FromFormat("Error closing build sandbox: %S", e.value())));
    }
    return pykit::none();
}

// `SandboxSync.create(image_arg, connection_config=…, ready_timeout=…,
// skip_health_check=True, entrypoint=…[, extensions=…])`.
Ref create_build_sandbox(const Args& a, const Ref& self, const Ref& spec, const Ref& image) {
    Ref config = pykit::call_method(self, "_connection_config");
    Ref ready_timeout = pykit::call(a.global("timedelta"), kw("seconds", pykit::attr(self, "_ready_timeout")));
    Ref start_cmd = pykit::attr(spec, "start_cmd");
    // The command is split by shell rules into an argument list: "python app.py" becomes
    // ["python", "app.py"]. A None or empty start_cmd selects the configured default entrypoint.
    Ref entrypoint = pykit::truthy(start_cmd.get()) ? pykit::call(pykit::attr(a.global("shlex"), "split"), start_cmd)
                                                    : pykit::attr(a.global("Config"), "DEFAULT_CI_ENTRYPOINT");
    Ref keywords = pykit::dict();
    pykit::check(PyDict_SetItemString(keywords.get(), "connection_config", config.get()));
    pykit::check(PyDict_SetItemString(keywords.get(), "ready_timeout", ready_timeout.get()));
    pykit::check(PyDict_SetItemString(keywords.get(), "skip_health_check", Py_True));
    pykit::check(PyDict_SetItemString(keywords.get(), "entrypoint", entrypoint.get()));
    Ref pool_ref = pykit::attr(self, "_pool_ref");
    // The extensions keyword is left out altogether when no pool is set, so create then uses its
    // own default.
    if (pykit::truthy(pool_ref.get())) {
        Ref extensions = pykit::call(pykit::attr(a.global("Config"), "pool_extension"), pool_ref);
        pykit::check(PyDict_SetItemString(keywords.get(), "extensions", extensions.get()));
    }
    Ref args = pykit::tuple({image});
    return pykit::call_star(pykit::attr(a.global("SandboxSync"), "create").get(), args.get(), keywords.get());
}

// The order is: choose the image, create the sandbox, install, snapshot, wait, dispose, and only
// then replace older snapshots. Steps are called as Python methods on self, so a subclass can
// override them.
Ref build(Args a) {
    Ref self = a.self();
    Ref spec = a["spec"];
    Ref template_id = pykit::attr(spec, "template_id");
    Ref attributes = pykit::dict();
    // The attribute name is known only at run time, from SpanAttr, so it travels in a keyword
    // dict; the null argument below means no positional arguments.
    pykit::set_item(attributes.get(), pykit::attr(a.global("SpanAttr"), "TEMPLATE_ID").get(), template_id.get());
    pykit::call_star(a.global("set_current_span_attributes").get(), nullptr, attributes.get());
    if (pykit::truthy(raw_field(spec, "dockerfile").get()))
        log(a, "info", pykit::str("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"));
    // Stands outside the try so that credential errors are raised instead of becoming a FAILED
    // result. No sandbox exists yet, so nothing needs disposal.
    Ref image = pykit::call_method(self, "_image_arg", spec);

    // These are declared before the try because the handlers and the code after it read them,
    // whichever step failed. None and the empty string are valid inputs for the disposal and for
    // _failed.
    Ref sandbox = pykit::none();
    Ref install_logs = pykit::str("");
    Ref snapshot;
    bool snapshot_ready = false;
    Ref failure_result;
    // The inner try turns ordinary errors into a FAILED result. The outer one catches the rest,
    // including an error raised inside the inner handler, and rethrows after disposal.
    try {
        try {
            Ref packages = pykit::attr(spec, "packages");
            // Inside the inner try, so a refused entry becomes a FAILED result and not an
            // exception.
            if (pykit::truthy(packages.get())) refuse_option_packages(packages);
            sandbox = create_build_sandbox(a, self, spec, image);
            if (pykit::truthy(packages.get()))
                install_logs = pykit::call_method(self, "_install_packages", sandbox, packages);
            snapshot = pykit::call_method(sandbox, "create_snapshot", kw("name", template_id));
            // The wait runs while the build sandbox is still alive; it is disposed of only once
            // the verdict is in. A False verdict is no exception, so that case is dealt with
            // further down.
            Ref verdict = pykit::call_method(self, "_wait_until_ready", pykit::attr(snapshot, "id"));
            snapshot_ready = pykit::truthy(verdict.get());
        } catch (const pykit::Error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(a, "warning", pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot build failed for %R: %S",
                                                                template_id.get(), e.value())));
            Ref detail = pykit::check(PyUnicode_FromFormat("snapshot build failed: %S", text_of_exception(e).get()));
            failure_result = pykit::call_method(self, "_failed", detail, kw("logs", install_logs));
        }
    } catch (...) {
        // The build sandbox goes on every way out, an interrupt included.
        pykit::call_method(self, "_dispose_build_sandbox", sandbox);
        throw;
    }
    // Reached only when the outer handler did not rethrow, so each path disposes exactly once. It
    // comes before both failure returns for that reason.
    pykit::call_method(self, "_dispose_build_sandbox", sandbox);
    // This return has to precede the read of the id below, because snapshot may still be empty
    // when a step failed.
    if (failure_result) return failure_result;

    Ref snapshot_id = pykit::attr(snapshot, "id");
    // Returning here leaves the older snapshots of the name in place, so a failed rebuild does not
    // take away a template that worked.
    if (!snapshot_ready) {
        Ref detail = pykit::check(PyUnicode_FromFormat("snapshot %S did not reach '%S' state", snapshot_id.get(),
                                                       a.global("SNAPSHOT_READY_STATE").get()));
        return pykit::call_method(self, "_failed", detail, kw("logs", install_logs));
    }
    // Safe to run only now that the new snapshot is ready: until this point sandboxes could still
    // be created from an older one.
    pykit::call_method(self, "_replace_older_snapshots", template_id, kw("keep_id", snapshot_id));
    log(a, "info", pykit::check(PyUnicode_FromFormat("OpenSandbox snapshot built: name=%S id=%S", template_id.get(),
                                                     snapshot_id.get())));
    // The reference is made from the name and not the snapshot id, so it outlives the next
    // rebuild, which deletes this id.
    return pykit::call(a.global("TemplateBuildResult"),
                       kw("status", pykit::attr(a.global("TemplateBuildStatus"), "SUCCESS")),
                       kw("template_ref", pykit::call_method(self, "_make_ref", template_id)),
                       kw("logs", install_logs));
}

// Does by hand what a decorator line does in Python: traced is called with the span name and the
// static attributes, and what it returns is applied to the build function. It reads SpanAttr,
// SpanName and traced from the module, so those imports must have run.
Ref traced_build(pykit::Module& m) {
    Ref body = pykit::make_function(
        m.globals(),
        pykit::FunctionSpec{"build", "(self, spec: TemplateSpec) -> TemplateBuildResult", build, nullptr,
                            "Build the snapshot ``spec`` describes under the name ``spec.template_id``.\n\n"
                            "Starts a build sandbox from the base image, installs the packages, snapshots\n"
                            "it, waits until the snapshot is Ready, disposes of the build sandbox and\n"
                            "deletes older snapshots of the name. Failures come back as a FAILED result,\n"
                            "except errors of the registry credentials, which are raised.",
                            "OpenSandboxTemplateBuilder.build"});
    Ref static_attrs = pykit::dict();
    pykit::set_item(static_attrs.get(), pykit::attr(m.get("SpanAttr"), "BACKEND").get(),
                    pykit::str("opensandbox").get());
    Ref name = pykit::tuple({pykit::attr(m.get("SpanName"), "TEMPLATE_BUILD")});
    Ref decorator = pykit::call_star(m.get("traced").get(), name.get(), static_attrs.get());
    return pykit::call(decorator, body);
}

}  // namespace

const char* const template_opensandbox_doc =
    "OpenSandbox template builder: templates as named snapshots.\n"
    "\n"
    "The OpenSandbox server has no API for building an image from a Dockerfile, but\n"
    "keeps native snapshots. The builder starts a disposable sandbox from a base\n"
    "image, installs the pip packages live, snapshots it, waits for the snapshot to be\n"
    "ready and returns the snapshot name: the stable ``template_id``, which sandbox\n"
    "creation resolves to a snapshot id each time. ``spec.dockerfile`` is ignored,\n"
    "since snapshots are taken from a running sandbox.";

void body_template_opensandbox(pykit::Module& m) {
    m.import("shlex");
    m.import("time");
    m.from_import("datetime", "timedelta");
    m.from_import("typing", "Any");
    // Only the SDK imports are in this try, so the install hint is not given for a failure in some
    // other import.
    try {
        m.from_import("opensandbox.config.connection_sync", "ConnectionConfigSync");
        m.from_import("opensandbox.models.sandboxes", {"SandboxImageAuth", "SandboxImageSpec", "SnapshotInfo"});
        m.from_import("opensandbox.sync.manager", "SandboxManagerSync");
        m.from_import("opensandbox.sync.sandbox", "SandboxSync");
    } catch (const pykit::Error& e) {
        raise_install_hint(e,                                        "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: "
                                        "pip install 'halvo-sandbox[opensandbox]'");
    }
    m.from_import("morlo_core.logging", "LoggerManager");
    // Imported under the name Config, which the functions above and the defaults in the __init__
    // signature use.
    m.from_import("halvo_sandbox.constants", "OpenSandboxConfig", "Config");
    m.from_import("halvo_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.from_import("halvo_sandbox.providers.opensandbox.snapshot",
                  {"SNAPSHOT_FAILED_STATE", "SNAPSHOT_READY_STATE", "list_snapshots_named"});
    m.from_import("halvo_sandbox.template.base", "BaseTemplateBuilder");
    m.from_import("halvo_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                    "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));
    // The __init__ signature names these two constants as defaults, so they must be set before the
    // class is built. With 2.0 and 180 a snapshot is polled at most about 90 times.
    m.set("_SNAPSHOT_POLL_INTERVAL_SECONDS", pykit::floating(2.0));
    m.set("_SNAPSHOT_READY_TIMEOUT_SECONDS", pykit::integer(180));

    // The method names are also call targets: the functions above reach each other through these
    // strings, so a rename has to be made in both places. The static methods never read self, and
    // build goes in through attr because it is already wrapped by its tracing decorator.
    m.cls("OpenSandboxTemplateBuilder", {m.get("BaseTemplateBuilder")})
        .doc("Snapshot-based template builder for OpenSandbox; supports building.\n\n"
             "A template is a persistent snapshot whose name is both ``spec.template_id``\n"
             "and the value of the returned reference. Sandbox creation resolves the name\n"
             "to the newest ready snapshot id, so the reference stays valid across\n"
             "rebuilds. ``spec.image`` is the base image (with optional\n"
             "``spec.registry_auth``), the deprecated ``spec.base_template`` its fallback;\n"
             "``spec.dockerfile`` is ignored.")
        .method("__init__",
                "(self, *, api_key: str | None = None, domain: str = Config.DEFAULT_DOMAIN,"
                " protocol: str = Config.DEFAULT_PROTOCOL, use_server_proxy: bool = True,"
                " ready_timeout: int = Config.DEFAULT_READY_TIMEOUT,"
                " snapshot_ready_timeout: int = _SNAPSHOT_READY_TIMEOUT_SECONDS,"
                " snapshot_poll_interval: float = _SNAPSHOT_POLL_INTERVAL_SECONDS,"
                " pool_ref: str | None = None) -> None",
                init,
                "Store the server settings; nothing reaches the server until a call needs it.\n\n"
                "Args:\n"
                "    api_key: API key of the OpenSandbox server.\n"
                "    domain: Host and port of the server.\n"
                "    protocol: \"http\" or \"https\".\n"
                "    use_server_proxy: Route sandbox traffic through the server's gateway.\n"
                "    ready_timeout: Seconds to wait for the build sandbox; also the request\n"
                "        time-out of every client call.\n"
                "    snapshot_ready_timeout: Seconds a new snapshot may take to become ready.\n"
                "    snapshot_poll_interval: Seconds between readiness polls.\n"
                "    pool_ref: Server pool for the build sandbox; restore its snapshots on the\n"
                "        same pool (``OpenSandboxConfig.pool_extension``).")
        .property("provider", "(self) -> SandboxProvider", provider,
                  "The OpenSandbox provider, stamped into every reference this builder makes.")
        .property("supports_build", "(self) -> bool", supports_build, "True: OpenSandbox templates are built.")
        .method("is_usable", "(self, template_id: str) -> bool", is_usable,
                "Whether a ready snapshot of the name exists; a failed look-up answers False.")
        .attr("build", traced_build(m))
        .method("_image_arg", "(self, spec: TemplateSpec) -> 'str | SandboxImageSpec'", image_arg,
                "The base image of the build, with the registry login attached when given.")
        .method("_to_basic_credentials", "(self, auth: RegistryAuth) -> tuple[str, str]", to_basic_credentials,
                "The (username, password) pair the server pulls the image with.")
        .staticmethod("_ecr_credentials", "(auth: AwsAuth) -> tuple[str, str]", ecr_credentials,
                      "An ECR registry login issued now for the AWS credentials.")
        .method("_resolve_ref", "(self, template_id: str) -> str | None", resolve_ref,
                "The name itself when a ready snapshot of it exists, else None.")
        .method("_snapshots_named", "(self, name: str, *, ready_only: bool) -> list[SnapshotInfo]", snapshots_named,
                "The snapshots of the name, newest first; a failed look-up is logged and gives [].")
        .method("_wait_until_ready", "(self, snapshot_id: str) -> bool", wait_until_ready,
                "Poll the snapshot until it is Ready (True), Failed or out of time (False).")
        .method("_replace_older_snapshots", "(self, name: str, *, keep_id: str) -> None", replace_older_snapshots,
                "Delete every snapshot of the name but ``keep_id``; failures are logged.")
        .method("_install_packages", "(self, sandbox: SandboxSync, packages: list[str]) -> str", install_packages,
                "Install ``packages`` with one pip command; returns its output.")
        .staticmethod("_execution_output", "(execution: Any) -> tuple[str, str]", execution_output,
                      "The stdout and stderr texts of a command record.")
        .staticmethod("_dispose_build_sandbox", "(sandbox: SandboxSync | None) -> None", dispose_build_sandbox,
                      "Kill, then close, the build sandbox; failures are logged.")
        .method("_connection_config", "(self) -> ConnectionConfigSync", connection_config,
                "New connection settings from the stored ones.")
        .method("_manager", "(self) -> SandboxManagerSync", manager, "A new snapshot manager.")
        .method("_failed", "(self, detail: str, *, logs: str = '') -> TemplateBuildResult", failed,
                "A FAILED result without a reference.")
        .build();
}

}  // namespace halvo_sandbox
