// _zylldap: the compiled half of the zylldap Python package.  It drives the
// library's internal operations on one handle per Connection object and
// hands results to the pure-Python layer as plain tuples; the exception
// classes, entries and controls as objects live in Python (zylldap/).
//
// Every call that may wait for the network runs with the GIL released, so
// Python threads sharing one connection wait in parallel: the library
// matches each response to the request that asked for it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "ber.h"
#include "ldap_abandon.h"
#include "ldap_bind.h"
#include "ldap_compare.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_extended.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_plugin.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_starttls.h"
#include "ldap_tls.h"
#include "ldap_update.h"

namespace {

// The Python callable that turns (code, matched, text, referrals, controls)
// into the exception to raise; set by the package at import time.
PyObject *g_error_factory = nullptr;
// The class entries' attributes are made of (zylldap.entry.Attributes).
PyObject *g_attributes_type = nullptr;

// ---- Errors -------------------------------------------------------------

PyObject *raise_code(int code, const char *matched, const char *text, PyObject *referrals = nullptr,
                     PyObject *controls = nullptr) {
    // Until the package has registered its factory, errors still reach Python, as a plain
    // RuntimeError carrying the code and the library's text for it. Every path through this
    // function returns null, so a caller can raise and leave in one statement.
    if (g_error_factory == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "LDAP error %d: %s", code, ldap_err2string(code));
        return nullptr;
    }
    PyObject *exc = PyObject_CallFunction(
        g_error_factory, "isNOO", code, matched != nullptr ? matched : "",
        text != nullptr ? PyUnicode_DecodeUTF8(text, strlen(text), "replace") : PyUnicode_FromString(""),
        referrals != nullptr ? referrals : Py_None, controls != nullptr ? controls : Py_None);
    // A null here means that building the exception failed, and the Python error set by that
    // failure is the one the caller passes on.
    if (exc == nullptr) return nullptr;
    // The factory returns an instance, and its own type is used as the class to raise, so the
    // choice of class per result code stays in Python. PyErr_SetObject takes its own references,
    // which is why the local one is dropped next.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    return nullptr;
}

// Raises what the library recorded for this thread after a failed call
// that returned `rc`, with the secure toolkit's reason for TLS codes.
PyObject *raise_thread_error(LDAP *ld, int rc) {
    // The two strings are handed over by the library and belong to this function. They must
    // outlive raise_code, which reads them, and are released after it.
    char *matched = nullptr;
    char *text = nullptr;
    int code = rc;
    if (ld != nullptr) {
        int recorded = ldap_get_thread_error(ld, &matched, &text);
        // 0 and -1 say only that something failed, so the code recorded for the thread replaces
        // them. A specific rc is kept even when the recorded one differs. If nothing useful was
        // recorded either, the next test settles on LDAP_LOCAL_ERROR, so a failure is never raised
        // with a success code.
        if (code == 0 || code == -1) code = recorded;
    }
    if (code == 0 || code == -1) code = LDAP_LOCAL_ERROR;
    std::string detail = text != nullptr ? text : "";
    // Only codes in the library's TLS range get the toolkit's reason. With the text "handshake
    // failed" and a reason of 7, the detail becomes "handshake failed; TLS: 7 " followed by the
    // toolkit's words. With no recorded text it begins at "TLS:".
    if (ld != nullptr && code >= LDAP_SSL_ALREADY_INITIALIZED && code <= LDAP_SSL_PASSWORD_NOT_SPECIFIED) {
        int ext = ldap_get_thread_ext_error(ld);
        if (ext != 0) {
            if (!detail.empty()) detail += "; ";
            detail += "TLS: " + std::to_string(ext) + " " + ldap_ssl_err2string(ext);
        }
    }
    PyObject *r = raise_code(code, matched, detail.c_str());
    ldap_memfree(matched);
    ldap_memfree(text);
    return r;
}

// Releases the GIL for its scope: library calls that may wait for the
// network run inside one.
class NoGil {
  public:
    // The thread must hold the GIL when this is constructed and must not touch a Python object
    // until the destructor has taken it back. Callers therefore convert their arguments to C++
    // values first and keep the scope in a block of its own that ends before results are built.
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    // A copy would restore the same thread state twice, so copying is ruled out.
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

  private:
    PyThreadState *state_;
};

// ---- Conversions --------------------------------------------------------

// Bytes of a str (UTF-8) or a bytes-like object; false with a TypeError.
bool as_bytes(PyObject *o, std::string *out) {
    if (PyUnicode_Check(o)) {
        // The length comes back separately, so text with embedded NUL characters is copied whole.
        // A str with lone surrogates has no UTF-8 form: Python then sets a UnicodeEncodeError, and
        // that is what the caller sees instead of the TypeError below.
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s == nullptr) return false;
        out->assign(s, static_cast<size_t>(n));
        return true;
    }
    if (PyBytes_Check(o)) {
        out->assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    // A bytearray can be changed by other threads once the GIL is released, so its content is
    // copied into the string like that of the other types. The library is never given a pointer
    // into a Python object from here.
    if (PyByteArray_Check(o)) {
        out->assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "expected str or bytes, not %.100s", Py_TYPE(o)->tp_name);
    return false;
}

// An optional text argument: None gives no string.
struct OptText {
    // Tells None apart from an empty string: c() gives a null pointer for the first and "" for the
    // second, which the library calls receive as different arguments.
    bool set = false;
    std::string s;
    const char *c() const { return set ? s.c_str() : nullptr; }
};

bool opt_text(PyObject *o, OptText *out) {
    // None succeeds and leaves the target untouched, so callers pass a freshly constructed
    // OptText. On a false return a Python error is set and the contents are not to be used.
    if (o == nullptr || o == Py_None) return true;
    out->set = true;
    return as_bytes(o, &out->s);
}

PyObject *text_or_none(const char *s) {
    if (s == nullptr) Py_RETURN_NONE;
    // Bytes that are not UTF-8 become lone surrogates and do not raise, so one odd name from a
    // server cannot make a whole response unreadable.
    return PyUnicode_DecodeUTF8(s, strlen(s), "surrogateescape");
}

// Request controls from a sequence of (oid, value or None, critical).
class ControlArray {
  public:
    // Works in two passes. The first copies everything out of the Python objects, the second takes
    // pointers into those copies. The object must then stay alive and unchanged for as long as the
    // library uses the array from get(). load is meant to run once per object, because list_ is
    // only appended to.
    bool load(PyObject *seq) {
        if (seq == nullptr || seq == Py_None) return true;
        PyObject *fast = PySequence_Fast(seq, "controls must be a sequence");
        if (fast == nullptr) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        // All vectors get their final size before any address is taken. Growing them later could
        // move the strings and controls and leave list_ pointing at freed memory.
        oids_.resize(n);
        values_.resize(n);
        has_value_.resize(n);
        ctrls_.resize(n);
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
            PyObject *oid = nullptr, *value = nullptr;
            int critical = 0;
            if (!PyArg_ParseTuple(item, "OOp", &oid, &value, &critical) || !as_bytes(oid, &oids_[i])) {
                ok = false;
                break;
            }
            // A control without a value differs from one with an empty value. None leads to a null
            // bv_val, while b"" leads to a non-null pointer with length 0.
            has_value_[i] = value != Py_None;
            if (has_value_[i] && !as_bytes(value, &values_[i])) ok = false;
            ctrls_[i].ldctl_iscritical = critical;
        }
        // The items were borrowed from this sequence, so it is released only after the last of
        // them has been copied, on the failing path as well.
        Py_DECREF(fast);
        if (!ok) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            ctrls_[i].ldctl_oid = oids_[i].data();
            ctrls_[i].ldctl_value.bv_len = has_value_[i] ? static_cast<unsigned>(values_[i].size()) : 0;
            ctrls_[i].ldctl_value.bv_val = has_value_[i] ? values_[i].data() : nullptr;
            list_.push_back(&ctrls_[i]);
        }
        list_.push_back(nullptr);
        return true;
    }
    // A list holding just its terminator has size 1, and one never filled (None was passed) has
    // size 0. Both give null, so "no controls" reaches the library in one form.
    LDAPControl **get() { return list_.size() > 1 ? list_.data() : nullptr; }

  private:
    std::vector<std::string> oids_, values_;
    std::vector<bool> has_value_;
    std::vector<LDAPControl> ctrls_;
    std::vector<LDAPControl *> list_;
};

PyObject *controls_to_list(LDAPControl **ctrls) {
    PyObject *out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
        PyObject *value = (*c)->ldctl_value.bv_val != nullptr
                              ? PyBytes_FromStringAndSize((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len)
                              : (Py_INCREF(Py_None), Py_None);
        // "N" hands the value's reference to the tuple, so it is not released separately. "O"
        // takes a new reference to True or False, leaving the shared objects balanced.
        PyObject *t = value != nullptr
                          ? Py_BuildValue("(sNO)", (*c)->ldctl_oid, value, (*c)->ldctl_iscritical ? Py_True : Py_False)
                          : nullptr;
        if (t == nullptr || PyList_Append(out, t) != 0) {
            Py_XDECREF(t);
            Py_DECREF(out);
            return nullptr;
        }
        // PyList_Append takes its own reference, so the local one has to be dropped after each
        // successful append.
        Py_DECREF(t);
    }
    return out;
}

PyObject *strings_to_list(char **v) {
    PyObject *out = PyList_New(0);
    // Clearing out on an error also ends the loop through this condition, and the function then
    // returns null with the Python error set. A null v gives an empty list, not an error.
    for (char **p = v; out != nullptr && p != nullptr && *p != nullptr; ++p) {
        PyObject *s = text_or_none(*p);
        if (s == nullptr || PyList_Append(out, s) != 0) {
            Py_XDECREF(s);
            Py_CLEAR(out);
        } else {
            Py_DECREF(s);
        }
    }
    return out;
}

// An attribute list (add) or a modification list (modify) as LDAPMod
// arrays with their values: from (op, type, [values]) tuples.
class ModArray {
  public:
    // Uses the same two passes as ControlArray: copy first, then build pointers. with_op selects
    // the tuple shape, (op, type, values) for modify and (type, values) for add, where the
    // operation stays LDAP_MOD_ADD.
    bool load(PyObject *seq, bool with_op) {
        PyObject *fast = PySequence_Fast(seq, "expected a sequence of attributes");
        if (fast == nullptr) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        types_.resize(n);
        values_.resize(n);
        mods_.resize(n);
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
            int op = LDAP_MOD_ADD;
            PyObject *type = nullptr, *vals = nullptr;
            ok = with_op ? PyArg_ParseTuple(item, "iOO", &op, &type, &vals) != 0
                         : PyArg_ParseTuple(item, "OO", &type, &vals) != 0;
            if (!ok || !as_bytes(type, &types_[i])) {
                ok = false;
                break;
            }
            // The flag tells the library to read the values as length-counted bervals, not C
            // strings, so binary values with NUL bytes arrive whole.
            mods_[i].mod_op = op | LDAP_MOD_BVALUES;
            // None leaves values_[i] empty, exactly as an empty sequence does. Both end up as a
            // null mod_bvalues in the second pass.
            if (vals == Py_None) continue;
            PyObject *vf = PySequence_Fast(vals, "attribute values must be a sequence");
            if (vf == nullptr) {
                ok = false;
                break;
            }
            for (Py_ssize_t j = 0; ok && j < PySequence_Fast_GET_SIZE(vf); ++j) {
                values_[i].emplace_back();
                ok = as_bytes(PySequence_Fast_GET_ITEM(vf, j), &values_[i].back());
            }
            Py_DECREF(vf);
        }
        Py_DECREF(fast);
        if (!ok) return false;
        // The outer vectors are sized before the loop, and each inner bvals_ vector is filled
        // completely before pointers to its elements are collected. Doing both in one step would
        // let a growing bvals_[i] invalidate the pointers already stored in bptrs_[i]. For values
        // [b"a", b"bc"] the result is two bervals, of lengths 1 and 2, and three pointers, the
        // last of them null.
        bvals_.resize(n);
        bptrs_.resize(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            for (std::string &v : values_[i]) bvals_[i].push_back(berval{static_cast<unsigned>(v.size()), v.data()});
            for (berval &b : bvals_[i]) bptrs_[i].push_back(&b);
            bptrs_[i].push_back(nullptr);
            mods_[i].mod_type = types_[i].data();
            // No values: the whole attribute (delete, replace).
            mods_[i].mod_bvalues = values_[i].empty() ? nullptr : bptrs_[i].data();
            list_.push_back(&mods_[i]);
        }
        list_.push_back(nullptr);
        return true;
    }
    LDAPMod **get() { return list_.data(); }

  private:
    std::vector<std::string> types_;
    std::vector<std::vector<std::string>> values_;
    std::vector<std::vector<berval>> bvals_;
    std::vector<std::vector<berval *>> bptrs_;
    std::vector<LDAPMod> mods_;
    std::vector<LDAPMod *> list_;
};

// ---- The secure environment ----------------------------------------------

// The key database the process-wide secure environment was made from.  A
// connection asking for another one makes a new environment; handles made
// before keep theirs.  Held while a secure handle is created, so each takes
// the environment it asked for.
std::mutex g_env_mutex;
std::string g_env_keydb;
// Becomes true after the first successful set-up and is not reset. It and g_env_keydb are read and
// written only with g_env_mutex held.
bool g_env_ready = false;

// ---- Connection --------------------------------------------------------

// A handle shared by the threads using one Connection.  close() may come
// while other threads are inside a call: the handle is unbound when the
// last of them leaves.
struct Shared {
    // Guards the three fields below. It is held for the short updates of these fields, not across
    // the network calls made with the handle or the unbind.
    std::mutex m;
    LDAP *ld = nullptr;
    // Counts the Use objects that obtained the handle. While it is above zero the handle is not
    // unbound.
    int users = 0;
    // Goes from false to true once and never back. After that no new Use gets the handle, and
    // conn_open refuses to run again on the same object.
    bool closing = false;
};

struct ConnObject {
    // A raw pointer, because Python allocates this struct as plain zeroed memory and runs no C++
    // constructors or destructors on it. conn_new creates the Shared and conn_dealloc deletes it.
    PyObject_HEAD Shared *shared;
};

// Holds the connection's handle for one call.
class Use {
  public:
    // Registers the caller as a user only when the connection is open. Otherwise ld_ stays null
    // and the destructor does nothing. Callers convert their arguments before creating a Use, then
    // ask ld() and return at once if it is null.
    explicit Use(ConnObject *c) : s_(c->shared) {
        std::lock_guard<std::mutex> g(s_->m);
        if (s_->closing || s_->ld == nullptr) return;
        ++s_->users;
        ld_ = s_->ld;
    }
    ~Use() {
        if (ld_ == nullptr) return;
        LDAP *unbind = nullptr;
        {
            std::lock_guard<std::mutex> g(s_->m);
            // Example: two threads are inside calls (users 2) when close() sets closing. The first
            // to leave brings users to 1 and does nothing more, the second brings it to 0 and
            // takes the handle for unbinding. Setting ld to null under the lock makes sure that
            // only one thread can take it.
            if (--s_->users == 0 && s_->closing) {
                unbind = s_->ld;
                s_->ld = nullptr;
            }
        }
        if (unbind != nullptr) {
            {
                // The unbind may wait for the network, so it runs after the mutex is released and
                // without the GIL. A Python error already set by the caller survives this, since
                // it is kept in the thread state that NoGil restores.
                NoGil nogil;
                ldap_unbind(unbind);
            }
        }
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    // The handle, or null with ServerDown raised for a closed connection.
    LDAP *ld() {
        if (ld_ == nullptr) raise_code(LDAP_SERVER_DOWN, nullptr, "the connection is closed");
        return ld_;
    }

  private:
    Shared *s_;
    LDAP *ld_ = nullptr;
};

// Only the object header is filled in here. The module's init function sets the other slots before
// it calls PyType_Ready.
PyTypeObject ConnType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void conn_close_shared(Shared *s) {
    LDAP *unbind = nullptr;
    {
        // Marks the connection closed at once, but takes the handle only if nobody is using it.
        // With users above zero the last Use to leave unbinds instead. Calling this again is
        // harmless: ld is null by then, or still waiting for its last user. It uses no Python API,
        // and both callers run it without the GIL.
        std::lock_guard<std::mutex> g(s->m);
        s->closing = true;
        if (s->users == 0) {
            unbind = s->ld;
            s->ld = nullptr;
        }
    }
    if (unbind != nullptr) ldap_unbind(unbind);
}

void conn_dealloc(ConnObject *self) {
    if (self->shared != nullptr) {
        // No call can be running: each holds a reference to this object.
        {
            NoGil nogil;
            conn_close_shared(self->shared);
        }
        // Comes after the close, when the handle has been unbound and no thread can hold the mutex
        // inside this struct any more.
        delete self->shared;
    }
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

PyObject *conn_new(PyTypeObject *type, PyObject *, PyObject *) {
    // tp_alloc returns zeroed memory, so shared is null until the next line sets it. The handle
    // itself is created later by open(), and until then each call reports a closed connection.
    auto *self = reinterpret_cast<ConnObject *>(type->tp_alloc(type, 0));
    if (self != nullptr) self->shared = new Shared;
    return reinterpret_cast<PyObject *>(self);
}

// open(url, connect_timeout, keydb, keydb_password, cert_label, start_tls,
//      chase_referrals)
PyObject *conn_open(ConnObject *self, PyObject *args) {
    const char *url = nullptr;
    double timeout = -1;
    PyObject *keydb_o = Py_None, *pw_o = Py_None, *label_o = Py_None;
    int start_tls = 0, chase = 0;
    if (!PyArg_ParseTuple(args, "sdOOOpp", &url, &timeout, &keydb_o, &pw_o, &label_o, &start_tls, &chase))
        return nullptr;
    OptText keydb, pw, label;
    if (!opt_text(keydb_o, &keydb) || !opt_text(pw_o, &pw) || !opt_text(label_o, &label)) return nullptr;
    {
        // An object is opened at most once. After close() the closing flag stays set, so
        // reconnecting needs a new object.
        std::lock_guard<std::mutex> g(self->shared->m);
        if (self->shared->ld != nullptr || self->shared->closing)
            return raise_code(LDAP_PARAM_ERROR, nullptr, "the connection is already open");
    }
    const bool secure_url = strncasecmp(url, "ldaps://", 8) == 0;
    // StartTLS needs the same key database environment as ldaps, although the connection begins in
    // the clear, so both go through the secure set-up below.
    const bool secure = secure_url || start_tls;
    LDAP *ld = nullptr;
    int rc = LDAP_SUCCESS, reason = 0;
    {
        // The GIL is released before g_env_mutex is requested. A thread waiting for the mutex with
        // the GIL held would stop every other Python thread for as long as another connection's
        // key database set-up takes. The inner scopes end first, so the mutex is also free again
        // before the GIL is taken back.
        NoGil nogil;
        if (secure) {
            std::lock_guard<std::mutex> g(g_env_mutex);
            if (!g_env_ready) {
                rc = ldap_ssl_client_init(keydb.c(), pw.c(), 0, &reason);
                // Something else in the process may have initialised the library already. That
                // environment is accepted as it is, and the key database asked for here is then
                // recorded as the current one.
                if (rc == LDAP_SSL_ALREADY_INITIALIZED) rc = LDAP_SUCCESS;
            } else if (g_env_keydb != keydb.s) {
                rc = ldap_ssl_environment_init(keydb.c(), pw.c(), 0, &reason);
                // A failed set-up may have left no usable environment: the
                // next secure connection makes one again.
                if (rc != LDAP_SUCCESS) g_env_keydb.clear();
            }
            if (rc == LDAP_SUCCESS) {
                g_env_ready = true;
                g_env_keydb = keydb.s;
                // A StartTLS handle is a plain one carrying the label.
                ld = ldap_init_secure(url, 0, label.c());
                // Clearing the flag makes the connection start as plain LDAP. The TLS layer is
                // added further down by ldap_start_tls_s_np.
                if (ld != nullptr && !secure_url) ld->ld_ssl = 0;
                // The handle would take the environment current when it first
                // connects; it takes it now, before another connection can make
                // a new one.
                if (ld != nullptr) rc = ldap_ssl_take_env_ref(ld);
            }
        } else {
            ld = ldap_init(url, 0);
        }
    }
    // This covers both a failed environment and a handle that could not take its reference to it.
    // In the second case the handle exists and has to be unbound here, since it was never stored
    // in the object.
    if (rc != LDAP_SUCCESS) {
        if (ld != nullptr) ldap_unbind(ld);
        std::string why = "cannot set up the key database";
        if (reason != 0) why += std::string(": ") + std::to_string(reason) + " " + ldap_ssl_err2string(reason);
        return raise_code(rc, nullptr, why.c_str());
    }
    if (ld == nullptr) return raise_code(LDAP_PARAM_ERROR, nullptr, "cannot create a handle for this URL");
    // New handles speak version 3.
    rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, chase ? LDAP_OPT_ON : LDAP_OPT_OFF);
    // Zero or a negative time-out leaves the library's own default in place. The seconds are split
    // into whole and micro parts: 2.5 becomes tv_sec 2 and tv_usec 500000.
    if (rc == 0 && timeout > 0) {
        struct timeval tv = {static_cast<time_t>(timeout), static_cast<suseconds_t>((timeout - (time_t)timeout) * 1e6)};
        rc = ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
    }
    // Runs after the connect time-out has been set, so that it applies here, and before the handle
    // is published, so that no other thread can send a request ahead of the TLS upgrade.
    if (rc == 0 && start_tls) {
        NoGil nogil;
        rc = ldap_start_tls_s_np(ld);
    }
    if (rc != 0) {
        // The error is read from the handle, so it must be raised before the handle is unbound.
        // The exception is already set when the GIL is released, and it is still set when the GIL
        // is taken back on return.
        raise_thread_error(ld, rc);
        NoGil nogil;
        ldap_unbind(ld);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(self->shared->m);
    // The handle becomes visible to other threads only now, fully configured. Every earlier exit
    // unbinds what it had created and leaves the object unopened.
    self->shared->ld = ld;
    Py_RETURN_NONE;
}

PyObject *conn_close(ConnObject *self, PyObject *) {
    {
        // The GIL has to be released because the unbind may wait. If other threads are still
        // inside calls, close() returns without waiting for them and the last one does the unbind.
        NoGil nogil;
        conn_close_shared(self->shared);
    }
    Py_RETURN_NONE;
}

PyObject *conn_closed(ConnObject *self, void *) {
    std::lock_guard<std::mutex> g(self->shared->m);
    // True before open() as well as after close(), and also while a closed handle is still waiting
    // for its last user to leave.
    return PyBool_FromLong(self->shared->closing || self->shared->ld == nullptr);
}

// The bind and update operations have no operation bracket of their own.
template <typename Fn>
int bracketed(LDAP *ld, Fn fn) {
    // The scope object lives until fn has returned, so the whole request is sent inside one
    // operation. If it could not be entered, fn is not called and its code becomes the result,
    // which callers treat like any other failure.
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return fn();
}

// simple_bind(dn or None, password or None) -> message id.  The wait is the
// caller's (results), so the connection's time-out bounds it.
PyObject *conn_simple_bind(ConnObject *self, PyObject *args) {
    PyObject *dn_o = Py_None, *pw_o = Py_None;
    if (!PyArg_ParseTuple(args, "OO", &dn_o, &pw_o)) return nullptr;
    OptText dn, pw;
    if (!opt_text(dn_o, &dn) || !opt_text(pw_o, &pw)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    // The message id returned in the end is what Python passes to results(). This function only
    // sends the request and does not look at the server's answer.
    int msgid = -1, rc;
    {
        NoGil nogil;
        rc = bracketed(ld, [&] { return ldap_simple_bind_direct(ld, dn.c(), pw.c(), nullptr, &msgid, nullptr); });
    }
    // Wipes this function's copy of the password before the result is examined, so that it happens
    // whether or not the send worked. explicit_bzero is used because the compiler may not drop it,
    // as it could a memset on a string about to be destroyed.
    explicit_bzero(pw.s.data(), pw.s.size());
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

// The file beside this module that serves a SASL mechanism, when the
// package ships one ("libzyl8sasl_plain.so" for PLAIN, one file for every
// SCRAM-SHA-* mechanism).
std::string bundled_plugin(const char *mechanism) {
    Dl_info info;
    // dladdr maps the address of this very function to the shared object that contains it, which
    // gives the directory the package is installed in. Without a usable path containing a slash
    // the answer is the empty string, meaning no bundled plugin.
    if (dladdr(reinterpret_cast<void *>(&bundled_plugin), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    std::string name = "libzyl8sasl_";
    // One plugin serves the whole family, so SCRAM-SHA-1, SCRAM-SHA-256 and SCRAM-SHA-256-PLUS all
    // become "scram" and lead to libzyl8sasl_scram.so. Doing this before the loop matters, since
    // their hyphens would be rejected there.
    if (strncasecmp(mechanism, "SCRAM-SHA-", 10) == 0) mechanism = "scram";
    for (const char *p = mechanism; *p != '\0'; ++p) {
        char c = *p;
        // Only ASCII letters and digits may enter the file name, so a mechanism name cannot add a
        // slash or a dot and lead out of the package's directory. A name such as DIGEST-MD5 is
        // turned away because of its hyphen.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    path = path.substr(0, slash + 1) + name + ".so";
    // A file that is absent or unreadable gives the empty string, and ensure_plugin then registers
    // nothing.
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

// Mechanisms other than EXTERNAL are served by plugins.  One the
// configuration file does not name is taken from the package when it ships
// it.
void ensure_plugin(const char *mechanism) {
    if (strcasecmp(mechanism, "EXTERNAL") == 0) return;
    // Looking up and registering must be one step. Without the lock two threads binding with the
    // same mechanism could both find no plugin and both register it. The function is called
    // without the GIL, so it must not use Python objects.
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    const LDAPPlugin *plugin = nullptr;
    // A plugin that is already known wins, whether it came from the configuration or from an
    // earlier call here. The bundled file is only the fallback.
    if (ldap_find_sasl_plugin(mechanism, &plugin) == 0 && plugin != nullptr) return;
    std::string path = bundled_plugin(mechanism);
    if (path.empty()) return;
    plugin_info info{LDAP_PLUGIN_TYPE_SASL, mechanism, path.c_str(), nullptr, nullptr};
    (void)ldap_register_plugin(&info);
}

// sasl_bind(mechanism, dn or None, credentials or None, controls)
//   -> server credentials (bytes or None)
PyObject *conn_sasl_bind(ConnObject *self, PyObject *args) {
    const char *mech = nullptr;
    PyObject *dn_o = Py_None, *cred_o = Py_None, *ctrl_o = Py_None;
    if (!PyArg_ParseTuple(args, "sOOO", &mech, &dn_o, &cred_o, &ctrl_o)) return nullptr;
    OptText dn, cred;
    ControlArray ctrls;
    if (!opt_text(dn_o, &dn) || !opt_text(cred_o, &cred) || !ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    std::string mechanism = mech;
    // The length is passed along with the data, so credentials may contain NUL bytes, as the
    // authzid NUL authcid NUL password form does.
    struct berval bv = {static_cast<unsigned>(cred.s.size()), cred.s.data()};
    struct berval *server = nullptr;
    int rc;
    {
        NoGil nogil;
        ensure_plugin(mechanism.c_str());
        // Unlike the other requests this one is synchronous. It runs the complete exchange, which
        // can take several round trips, and gives back the server's credentials instead of a
        // message id. None as credentials is passed as a null pointer, different from an empty
        // value.
        rc = ldap_sasl_bind_s(ld, dn.c(), mechanism.c_str(), cred.set ? &bv : nullptr, ctrls.get(), nullptr, &server);
    }
    // The credentials can be a password, so this copy is wiped as soon as the bind is over, before
    // either outcome is handled.
    explicit_bzero(cred.s.data(), cred.s.size());
    if (rc != LDAP_SUCCESS) {
        ber_bvfree(server);
        return raise_thread_error(ld, rc);
    }
    // No server credentials gives None, whereas a present but empty value gives b"".
    if (server == nullptr) Py_RETURN_NONE;
    PyObject *out = PyBytes_FromStringAndSize(server->bv_val, server->bv_len);
    ber_bvfree(server);
    return out;
}

// search(base, scope, filter, attrs or None, attrsonly, controls,
//        size_limit, time_limit) -> message id
PyObject *conn_search(ConnObject *self, PyObject *args) {
    PyObject *base_o = Py_None, *filter_o = nullptr, *attrs_o = Py_None, *ctrl_o = Py_None;
    int scope = LDAP_SCOPE_SUBTREE, attrsonly = 0, size_limit = 0, time_limit = 0;
    if (!PyArg_ParseTuple(args, "OiOOpOii", &base_o, &scope, &filter_o, &attrs_o, &attrsonly, &ctrl_o, &size_limit,
                          &time_limit))
        return nullptr;
    OptText base;
    std::string filter;
    ControlArray ctrls;
    if (!opt_text(base_o, &base) || !as_bytes(filter_o, &filter) || !ctrls.load(ctrl_o)) return nullptr;
    std::vector<std::string> attrs;
    // None passes a null list to the library, while an empty sequence passes a list holding only
    // its terminator, so the two stay distinct.
    if (attrs_o != Py_None) {
        PyObject *fast = PySequence_Fast(attrs_o, "attrs must be a sequence of names");
        if (fast == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
            attrs.emplace_back();
            if (!as_bytes(PySequence_Fast_GET_ITEM(fast, i), &attrs.back())) {
                Py_DECREF(fast);
                return nullptr;
            }
        }
        Py_DECREF(fast);
    }
    // The pointers are collected only after attrs has stopped growing. Short strings keep their
    // characters inside the string object, so a reallocation of the vector would move the very
    // bytes pointed to.
    std::vector<char *> attr_ptrs;
    for (std::string &a : attrs) attr_ptrs.push_back(a.data());
    attr_ptrs.push_back(nullptr);
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    // The limit is in whole seconds. Zero or less is passed as a null pointer below, so that the
    // request carries no limit from the caller.
    struct timeval tl = {time_limit, 0};
    int msgid = -1, rc;
    {
        NoGil nogil;
        rc = ldap_search_ext(ld, base.c(), scope, filter.c_str(), attrs_o != Py_None ? attr_ptrs.data() : nullptr,
                             attrsonly, ctrls.get(), nullptr, time_limit > 0 ? &tl : nullptr, size_limit, &msgid);
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

// add(dn, [(type, [values])], controls) and
// modify(dn, [(op, type, [values] or None)], controls) -> message id
PyObject *send_mods(ConnObject *self, PyObject *args, bool modify) {
    PyObject *dn_o = nullptr, *mods_o = nullptr, *ctrl_o = Py_None;
    if (!PyArg_ParseTuple(args, "OOO", &dn_o, &mods_o, &ctrl_o)) return nullptr;
    std::string dn;
    ModArray mods;
    ControlArray ctrls;
    // The same flag that picks the library call further down also picks the tuple shape that
    // ModArray expects, so the two must agree. All conversions finish before the handle is taken,
    // so a bad argument raises its own error even on a closed connection.
    if (!as_bytes(dn_o, &dn) || !mods.load(mods_o, modify) || !ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    int msgid = -1, rc;
    {
        NoGil nogil;
        // mods and ctrls own the memory behind the pointers passed here. They are locals of this
        // function and therefore outlive the call.
        rc = bracketed(ld, [&] {
            return modify ? ldap_modify_ext_int(ld, dn.c_str(), mods.get(), ctrls.get(), nullptr, &msgid)
                          : ldap_add_ext_int(ld, dn.c_str(), mods.get(), ctrls.get(), nullptr, &msgid);
        });
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

PyObject *conn_add(ConnObject *self, PyObject *args) { return send_mods(self, args, false); }

PyObject *conn_modify(ConnObject *self, PyObject *args) { return send_mods(self, args, true); }

// delete(dn, controls) -> message id
PyObject *conn_delete(ConnObject *self, PyObject *args) {
    PyObject *dn_o = nullptr, *ctrl_o = Py_None;
    if (!PyArg_ParseTuple(args, "OO", &dn_o, &ctrl_o)) return nullptr;
    std::string dn;
    ControlArray ctrls;
    if (!as_bytes(dn_o, &dn) || !ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    int msgid = -1, rc;
    {
        NoGil nogil;
        rc = bracketed(ld, [&] { return ldap_delete_ext_int(ld, dn.c_str(), ctrls.get(), nullptr, &msgid); });
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

// rename(dn, newrdn, newsuperior or None, deleteoldrdn, controls) -> message id
PyObject *conn_rename(ConnObject *self, PyObject *args) {
    PyObject *dn_o = nullptr, *rdn_o = nullptr, *sup_o = Py_None, *ctrl_o = Py_None;
    int delold = 1;
    if (!PyArg_ParseTuple(args, "OOOpO", &dn_o, &rdn_o, &sup_o, &delold, &ctrl_o)) return nullptr;
    std::string dn, rdn;
    OptText sup;
    ControlArray ctrls;
    if (!as_bytes(dn_o, &dn) || !as_bytes(rdn_o, &rdn) || !opt_text(sup_o, &sup) || !ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    int msgid = -1, rc;
    {
        NoGil nogil;
        rc = bracketed(ld, [&] {
            // A newsuperior of None is passed as null, which leaves the entry under its present
            // parent. A string names the parent to move it to.
            return ldap_rename_int(ld, dn.c_str(), rdn.c_str(), sup.c(), delold, ctrls.get(), nullptr, &msgid);
        });
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

// compare(dn, attr, value, controls) -> message id
PyObject *conn_compare(ConnObject *self, PyObject *args) {
    PyObject *dn_o = nullptr, *attr_o = nullptr, *value_o = nullptr, *ctrl_o = Py_None;
    if (!PyArg_ParseTuple(args, "OOOO", &dn_o, &attr_o, &value_o, &ctrl_o)) return nullptr;
    std::string dn, attr, value;
    ControlArray ctrls;
    if (!as_bytes(dn_o, &dn) || !as_bytes(attr_o, &attr) || !as_bytes(value_o, &value) || !ctrls.load(ctrl_o))
        return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    // The value is length-counted and may hold arbitrary bytes. The DN and the attribute name go
    // as C strings.
    struct berval bv = {static_cast<unsigned>(value.size()), value.data()};
    int msgid = -1, rc;
    {
        NoGil nogil;
        // Called without bracketed(), which serves the bind and update operations. The outcome of
        // the comparison arrives later, as the result code of the response read by results().
        rc = ldap_compare_ext(ld, dn.c_str(), attr.c_str(), &bv, ctrls.get(), nullptr, &msgid);
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

// extended(oid, value or None, controls) -> message id
PyObject *conn_extended(ConnObject *self, PyObject *args) {
    const char *oid_c = nullptr;
    PyObject *value_o = Py_None, *ctrl_o = Py_None;
    if (!PyArg_ParseTuple(args, "sOO", &oid_c, &value_o, &ctrl_o)) return nullptr;
    std::string oid = oid_c;
    OptText value;
    ControlArray ctrls;
    if (!opt_text(value_o, &value) || !ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    struct berval bv = {static_cast<unsigned>(value.s.size()), value.s.data()};
    int msgid = -1, rc;
    {
        NoGil nogil;
        rc = ldap_extended_operation(ld, oid.c_str(), value.set ? &bv : nullptr, ctrls.get(), nullptr, &msgid);
    }
    // An extended request may carry passwords, as Password Modify does, so the copy is wiped once
    // the request has been handed over, whether or not that succeeded.
    explicit_bzero(value.s.data(), value.s.size());
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return PyLong_FromLong(msgid);
}

PyObject *conn_abandon(ConnObject *self, PyObject *args) {
    int msgid = 0;
    if (!PyArg_ParseTuple(args, "i", &msgid)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    int rc;
    {
        NoGil nogil;
        // LDAP sends no response to an abandon request, so there is no message id to return and
        // nothing to wait for.
        rc = ldap_abandon(ld, msgid);
    }
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    Py_RETURN_NONE;
}

// ---- Reading responses ------------------------------------------------------

// An entry as (type, dn, attributes): the attributes in an instance of the
// package's Attributes class (a dict keyed by the server's spelling), values
// of names that differ only in letter case merged under the first.
PyObject *entry_tuple(LDAP *ld, LDAPMessage *msg) {
    // Checked before anything is taken from the message, so this exit has nothing to release.
    if (g_attributes_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "zylldap: the Attributes class is not registered");
        return nullptr;
    }
    char *dn = ldap_get_dn(ld, msg);
    // The registered class has to be dict or a subclass of it, because the entries are stored with
    // PyDict_SetItem. That call goes straight to the dict storage and does not run a __setitem__
    // overridden in Python.
    PyObject *attrs = PyObject_CallNoArgs(g_attributes_type);
    std::vector<std::pair<std::string, PyObject *>> seen;  // lower-cased name, borrowed value list
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, msg, &ber); attrs != nullptr && a != nullptr;
         a = ldap_next_attribute(ld, msg, ber)) {
        struct berval **vals = ldap_get_values_len(ld, msg, a);
        std::string lower = a;
        // Only ASCII letters are folded, independent of the locale. If a server sends "mail" and
        // later "MAIL", the second is found under "mail", its values are appended to the first
        // list, and the key keeps the spelling "mail".
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        PyObject *list = nullptr;
        for (auto &[name, existing] : seen)
            if (name == lower) list = existing;
        bool ok = true;
        if (list == nullptr) {
            PyObject *key = text_or_none(a);
            list = PyList_New(0);
            ok = key != nullptr && list != nullptr && PyDict_SetItem(attrs, key, list) == 0;
            Py_XDECREF(key);
            Py_XDECREF(list);  // the dict holds it
            // The stored pointer is borrowed and stays valid because the dict owns the list and no
            // key is replaced during the loop.
            if (ok) seen.emplace_back(lower, list);
        }
        for (struct berval **v = vals; ok && v != nullptr && *v != nullptr; ++v) {
            PyObject *b = PyBytes_FromStringAndSize((*v)->bv_val, (*v)->bv_len);
            ok = b != nullptr && PyList_Append(list, b) == 0;
            Py_XDECREF(b);
        }
        ldap_value_free_len(vals);
        ldap_memfree(a);
        if (!ok) Py_CLEAR(attrs);
    }
    // The 0 asks for only the iteration state to be freed. The buffer behind it belongs to the
    // message, which conn_results frees later.
    if (ber != nullptr) ldap_ber_free(ber, 0);
    PyObject *out = nullptr;
    if (attrs != nullptr) {
        PyObject *dn_text = text_or_none(dn != nullptr ? dn : "");
        out = dn_text != nullptr ? Py_BuildValue("(iNN)", LDAP_RES_SEARCH_ENTRY, dn_text, attrs) : nullptr;
        // "N" gives both references to the tuple, so attrs has to be released by hand only when
        // the DN text could not be made and Py_BuildValue was not called.
        if (dn_text == nullptr) Py_DECREF(attrs);
    }
    ldap_memfree(dn);
    return out;
}

// A continuation reference as (type, [urls]).
PyObject *reference_tuple(LDAPMessage *msg) {
    // Decoding advances the read position. Working on a copy of the struct leaves the message's
    // own position where it was, while both share the same buffer, so the copy must not be freed.
    BerElement copy = *msg->lm_ber;
    char **refs = nullptr;
    // A reference that cannot be decoded is reported with an empty list of URLs, so it does not
    // hide the other responses of the batch.
    if (fber_scanf(&copy, "{v}", &refs) == LBER_ERROR) return Py_BuildValue("(i[])", LDAP_RES_SEARCH_REFERENCE);
    PyObject *list = strings_to_list(refs);
    ldap_value_free(refs);
    return list != nullptr ? Py_BuildValue("(iN)", LDAP_RES_SEARCH_REFERENCE, list) : nullptr;
}

// A final response as (type, code, matched, text, referrals, controls,
// extra): extra is (oid, value) for an extended response, else None.
PyObject *final_tuple(LDAP *ld, LDAPMessage *msg) {
    int code = LDAP_DECODING_ERROR;
    char *matched = nullptr, *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_result(ld, msg, &code, &matched, &text, &refs, &ctrls, 0);
    // When the response itself cannot be parsed, the parse error takes the place of the server's
    // result code. Nothing is raised here for either kind of code: the tuple carries it and the
    // Python layer decides.
    if (rc != 0) code = rc;
    PyObject *extra = Py_None;
    Py_INCREF(Py_None);
    // The name and value are looked for only in a successful extended response. In all other cases
    // extra stays None.
    if (rc == 0 && code == LDAP_SUCCESS && msg->lm_msgtype == LDAP_RES_EXTENDED) {
        char *oid = nullptr;
        struct berval *data = nullptr;
        if (ldap_parse_extended_result_direct(ld, msg, &oid, &data, 0, nullptr) == 0) {
            PyObject *value =
                data != nullptr ? PyBytes_FromStringAndSize(data->bv_val, data->bv_len) : (Py_INCREF(Py_None), Py_None);
            // Gives back the reference to None taken above before extra is replaced. If the new
            // value cannot be built, extra becomes null and the function returns null after the
            // clean-up.
            Py_DECREF(extra);
            extra = value != nullptr ? Py_BuildValue("(NN)", text_or_none(oid), value) : nullptr;
        }
        if (data != nullptr) {
            // The value may hold a password (Password Modify).
            explicit_bzero(data->bv_val, data->bv_len);
            ber_bvfree(data);
        }
        ldap_memfree(oid);
    }
    // Absent referrals become None, while controls are always a list, empty when the response had
    // none.
    PyObject *referrals = refs != nullptr ? strings_to_list(refs) : (Py_INCREF(Py_None), Py_None);
    PyObject *controls = controls_to_list(ctrls);
    PyObject *out = nullptr;
    if (extra != nullptr && referrals != nullptr && controls != nullptr)
        out = Py_BuildValue("(iiNNOOO)", msg->lm_msgtype, code, text_or_none(matched), text_or_none(text), referrals,
                            controls, extra);
    // "O" in the format took new references for these three, so the local ones are dropped on
    // success and failure alike.
    Py_XDECREF(extra);
    Py_XDECREF(referrals);
    Py_XDECREF(controls);
    ldap_memfree(matched);
    ldap_memfree(text);
    if (refs != nullptr) ldap_value_free(refs);
    ldap_controls_free(ctrls);
    return out;
}

// results(msgid, timeout, max) -> list of up to `max` responses to `msgid`:
// waits up to `timeout` seconds (negative: no limit) for the first, then
// takes those already read.  An empty list: nothing came in time.
PyObject *conn_results(ConnObject *self, PyObject *args) {
    int msgid = 0, max = 1;
    double timeout = -1;
    if (!PyArg_ParseTuple(args, "idi", &msgid, &timeout, &max)) return nullptr;
    // The handle stays in use for the entire wait. If another thread calls close() meanwhile, the
    // unbind is left to this call when it finishes.
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    std::vector<LDAPMessage *> got;
    int failed = 0;
    {
        NoGil nogil;
        for (int i = 0; i < max; ++i) {
            // Only the first round may wait. Later rounds use a zero time-out and just collect
            // what has already arrived. With timeout 1.25 and max 100, the first call waits at
            // most 1 second and 250000 microseconds, and up to 99 polls follow.
            struct timeval tv = {0, 0};
            if (i == 0 && timeout >= 0)
                tv = {static_cast<time_t>(timeout), static_cast<suseconds_t>((timeout - (time_t)timeout) * 1e6)};
            LDAPMessage *msg = nullptr;
            int type = ldap_result(ld, msgid, LDAP_MSG_ONE, (i == 0 && timeout < 0) ? nullptr : &tv, &msg);
            if (type < 0 || (type > 0 && msg == nullptr)) {
                // An error is raised only if no message has been collected. Otherwise the loop
                // ends and the collected messages are returned, since raising would lose responses
                // already taken from the library. The code is read here, on the thread that made
                // the failing call.
                if (got.empty()) failed = ldap_get_thread_error_code(ld);
                if (failed == 0 && got.empty()) failed = LDAP_LOCAL_ERROR;
                break;
            }
            if (type == 0 || msg == nullptr) break;
            got.push_back(msg);
            // Nothing follows the final response to a request, so asking again for the same
            // message id would be pointless.
            if (ldap_is_final_msgtype(type)) break;
        }
    }
    // failed can be non-zero only while got is empty, so no message is left unfreed by this
    // return.
    if (failed != 0) return raise_thread_error(ld, failed);
    PyObject *out = PyList_New(0);
    // The loop goes on after a conversion has failed, with out null, because each message still
    // has to be freed.
    for (LDAPMessage *msg : got) {
        PyObject *t = nullptr;
        if (out != nullptr) {
            switch (msg->lm_msgtype) {
            case LDAP_RES_SEARCH_ENTRY: t = entry_tuple(ld, msg); break;
            case LDAP_RES_SEARCH_REFERENCE: t = reference_tuple(msg); break;
            default:
                // A response that is neither an entry, a reference nor final, such as an
                // intermediate one, is reported by its type alone in a one-element tuple.
                t = ldap_is_final_msgtype(msg->lm_msgtype) ? final_tuple(ld, msg)
                                                           : Py_BuildValue("(i)", msg->lm_msgtype);
            }
            if (t == nullptr || PyList_Append(out, t) != 0) Py_CLEAR(out);
            Py_XDECREF(t);
        }
        ldap_msgfree(msg);
    }
    return out;
}

// ---- Controls the library builds and reads ------------------------------------

PyObject *control_tuple(LDAPControl *c) {
    PyObject *t =
        Py_BuildValue("(sy#O)", c->ldctl_oid, c->ldctl_value.bv_val, static_cast<Py_ssize_t>(c->ldctl_value.bv_len),
                      c->ldctl_iscritical ? Py_True : Py_False);
    // This function takes over the control and frees it whether or not the tuple could be built.
    // "y#" has copied the value by then.
    ldap_control_free(c);
    return t;
}

// page_control(size, cookie or None, critical) -> (oid, value, critical)
PyObject *conn_page_control(ConnObject *self, PyObject *args) {
    int size = 0, critical = 0;
    PyObject *cookie_o = Py_None;
    if (!PyArg_ParseTuple(args, "iOp", &size, &cookie_o, &critical)) return nullptr;
    OptText cookie;
    if (!opt_text(cookie_o, &cookie)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    // Passing None and passing an empty cookie are kept apart below: the first gives the library a
    // null pointer, the second a berval of length 0.
    struct berval bv = {static_cast<unsigned>(cookie.s.size()), cookie.s.data()};
    LDAPControl *c = nullptr;
    int rc = ldap_create_page_control(ld, size, cookie.set ? &bv : nullptr, critical ? 'T' : 'F', &c);
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return control_tuple(c);
}

// sort_control([(attr, rule or None, reverse)], critical) -> (oid, value, critical)
PyObject *conn_sort_control(ConnObject *self, PyObject *args) {
    PyObject *keys_o = nullptr;
    int critical = 0;
    if (!PyArg_ParseTuple(args, "Op", &keys_o, &critical)) return nullptr;
    PyObject *fast = PySequence_Fast(keys_o, "sort keys must be a sequence");
    if (fast == nullptr) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    // attrs, rules and keys have their final size from the start, so the pointers taken inside the
    // loop stay valid until the control has been created.
    std::vector<std::string> attrs(n), rules(n);
    std::vector<LDAPSortKey> keys(n);
    std::vector<LDAPSortKey *> ptrs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *attr = nullptr, *rule = Py_None;
        int reverse = 0;
        OptText r;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "OOp", &attr, &rule, &reverse) ||
            !as_bytes(attr, &attrs[i]) || !opt_text(rule, &r)) {
            Py_DECREF(fast);
            return nullptr;
        }
        // r disappears at the end of each round, so the rule is copied into rules, and the key
        // points to that copy. A rule of None leaves the key's pointer null.
        rules[i] = r.s;
        keys[i].sk_attrtype = attrs[i].data();
        keys[i].sk_matchruleoid = r.set ? rules[i].data() : nullptr;
        keys[i].sk_reverseorder = reverse;
    }
    Py_DECREF(fast);
    // Taken in a separate pass, in the caller's order, with the null pointer that ends the array
    // added last.
    for (LDAPSortKey &k : keys) ptrs.push_back(&k);
    ptrs.push_back(nullptr);
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    LDAPControl *c = nullptr;
    int rc = ldap_create_sort_control(ld, ptrs.data(), critical ? 'T' : 'F', &c);
    if (rc != LDAP_SUCCESS) return raise_thread_error(ld, rc);
    return control_tuple(c);
}

// Hands the response controls given back as (oid, value, critical) tuples
// to `parse` (ld, controls): its object, or None when there are no controls.
template <class Parse>
PyObject *with_response_controls(ConnObject *self, PyObject *args, Parse parse) {
    PyObject *ctrl_o = nullptr;
    if (!PyArg_ParseTuple(args, "O", &ctrl_o)) return nullptr;
    ControlArray ctrls;
    if (!ctrls.load(ctrl_o)) return nullptr;
    Use use(self);
    LDAP *ld = use.ld();
    if (ld == nullptr) return nullptr;
    // An empty sequence and None end here, so parse can rely on a non-null array with at least one
    // control. The Use stays alive until parse has returned, which keeps the handle valid for it.
    if (ctrls.get() == nullptr) Py_RETURN_NONE;
    return parse(ld, ctrls.get());
}

// parse_page_control(controls) -> (total, cookie bytes) or None
PyObject *conn_parse_page_control(ConnObject *self, PyObject *args) {
    return with_response_controls(self, args, [](LDAP *ld, LDAPControl **ctrls) -> PyObject * {
        int total = 0;
        struct berval *cookie = nullptr;
        // Any failure code gives None and no exception, so a caller sees None when no page
        // information could be read from the controls.
        if (ldap_parse_page_control(ld, ctrls, &total, &cookie) != 0) Py_RETURN_NONE;
        // A missing cookie becomes b"". In the paged results protocol an empty cookie means that
        // there are no further pages, so the caller needs only one test. The bytes are copied, and
        // the berval can be freed right after.
        PyObject *out = Py_BuildValue("(iy#)", total, cookie != nullptr ? cookie->bv_val : "",
                                      static_cast<Py_ssize_t>(cookie != nullptr ? cookie->bv_len : 0));
        ber_bvfree(cookie);
        return out;
    });
}

// parse_sort_control(controls) -> (result code, attribute or None) or None
PyObject *conn_parse_sort_control(ConnObject *self, PyObject *args) {
    return with_response_controls(self, args, [](LDAP *ld, LDAPControl **ctrls) -> PyObject * {
        int result = 0;
        char *attr = nullptr;
        // As with the page control, a failure code gives None. A result code with no attribute
        // named gives a pair whose second item is None.
        if (ldap_parse_sort_control(ld, ctrls, &result, &attr) != 0) Py_RETURN_NONE;
        PyObject *out = Py_BuildValue("(iN)", result, text_or_none(attr));
        ldap_memfree(attr);
        return out;
    });
}

// The casts are needed because the functions take a ConnObject pointer where Python's signature
// has a PyObject pointer. None of them accepts keyword arguments, so the order in the format
// strings is the interface that the Python layer depends on. The null entry ends the table.
PyMethodDef conn_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(conn_open), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(conn_close), METH_NOARGS, nullptr},
    {"simple_bind", reinterpret_cast<PyCFunction>(conn_simple_bind), METH_VARARGS, nullptr},
    {"sasl_bind", reinterpret_cast<PyCFunction>(conn_sasl_bind), METH_VARARGS, nullptr},
    {"search", reinterpret_cast<PyCFunction>(conn_search), METH_VARARGS, nullptr},
    {"add", reinterpret_cast<PyCFunction>(conn_add), METH_VARARGS, nullptr},
    {"modify", reinterpret_cast<PyCFunction>(conn_modify), METH_VARARGS, nullptr},
    {"delete", reinterpret_cast<PyCFunction>(conn_delete), METH_VARARGS, nullptr},
    {"rename", reinterpret_cast<PyCFunction>(conn_rename), METH_VARARGS, nullptr},
    {"compare", reinterpret_cast<PyCFunction>(conn_compare), METH_VARARGS, nullptr},
    {"extended", reinterpret_cast<PyCFunction>(conn_extended), METH_VARARGS, nullptr},
    {"abandon", reinterpret_cast<PyCFunction>(conn_abandon), METH_VARARGS, nullptr},
    {"results", reinterpret_cast<PyCFunction>(conn_results), METH_VARARGS, nullptr},
    {"page_control", reinterpret_cast<PyCFunction>(conn_page_control), METH_VARARGS, nullptr},
    {"sort_control", reinterpret_cast<PyCFunction>(conn_sort_control), METH_VARARGS, nullptr},
    {"parse_page_control", reinterpret_cast<PyCFunction>(conn_parse_page_control), METH_VARARGS, nullptr},
    {"parse_sort_control", reinterpret_cast<PyCFunction>(conn_parse_sort_control), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// There is no setter, so the attribute is read-only from Python.
PyGetSetDef conn_getset[] = {{"closed", reinterpret_cast<getter>(conn_closed), nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Names and filters ----------------------------------------------------

// dn_parse(text) -> [[(type, value bytes), ...], ...], leftmost RDN first.
PyObject *mod_dn_parse(PyObject *, PyObject *args) {
    const char *dn = nullptr;
    // The "s" format refuses text with an embedded NUL, so the parser sees the complete string.
    if (!PyArg_ParseTuple(args, "s", &dn)) return nullptr;
    int code = LDAP_DN_OK;
    LDAPParsedDN *parsed = ldap_parse_dn(dn, LDAP_DN_ORDER_TEXT, &code);
    // A null result is treated as lack of memory. Syntax errors come back through code along with
    // a structure that still has to be freed.
    if (parsed == nullptr) return PyErr_NoMemory();
    if (code != LDAP_DN_OK) {
        ldap_free_parsed_dn(&parsed);
        PyErr_Format(PyExc_ValueError, "bad DN \"%s\": %s (parse code %d)", dn, ldap_dn_error_text(code), code);
        return nullptr;
    }
    PyObject *out = PyList_New(0);
    // The outer loop walks the RDNs and the inner one the pairs of a multi-valued RDN. For
    // "cn=a+sn=b,dc=x" the result has two inner lists, the first with two pairs and the second
    // with one. An error clears the list being built, which ends the loops, and the parsed DN is
    // freed afterwards in either case.
    for (LDAPParsedRDN *r = parsed->dn_rdns; out != nullptr && r != nullptr; r = r->rdn_next) {
        PyObject *rdn = PyList_New(0);
        for (LDAPAVA *a = r->rdn_avas; rdn != nullptr && a != nullptr; a = a->ava_next) {
            PyObject *t = Py_BuildValue("(sy#)", a->ava_type, a->ava_value, static_cast<Py_ssize_t>(a->ava_value_len));
            if (t == nullptr || PyList_Append(rdn, t) != 0) Py_CLEAR(rdn);
            Py_XDECREF(t);
        }
        if (rdn == nullptr || PyList_Append(out, rdn) != 0) Py_CLEAR(out);
        Py_XDECREF(rdn);
    }
    ldap_free_parsed_dn(&parsed);
    return out;
}

const char kHex[] = "0123456789abcdef";

// True for a str, or bytes that are UTF-8 text.
bool is_text(PyObject *v, const std::string &bytes) {
    if (PyUnicode_Check(v)) return true;
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    // Failing to decode is an answer here, not an error, so the exception is cleared. Left set, it
    // would surface later in unrelated code.
    if (s == nullptr) PyErr_Clear();
    Py_XDECREF(s);
    return s != nullptr;
}

// dn_escape(value) -> the value as it may stand in an RDN: the specials
// , + " \ < > ; = escaped with a backslash, a leading '#' or space and a
// trailing space escaped, NUL and bytes that are not UTF-8 text as \XX.
PyObject *mod_dn_escape(PyObject *, PyObject *args) {
    PyObject *v = nullptr;
    if (!PyArg_ParseTuple(args, "O", &v)) return nullptr;
    std::string in;
    if (!as_bytes(v, &in)) return nullptr;
    std::string out;
    const bool text = is_text(v, in);
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // strchr also finds the terminating NUL of its string, so without the second test a zero
        // byte would count as special.
        bool special = strchr(",+\"\\<>;=", c) != nullptr && c != '\0';
        bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == in.size() && c == ' ');
        // The hexadecimal form is tested first, so control characters below 0x20 are also written
        // this way: a newline becomes \0a. For bytes that are not UTF-8, each one from 0x80 up is
        // escaped, so 0xff becomes \ff.
        if (c == 0 || (!text && c >= 0x80) || c < 0x20) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (special || edge) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    // Strict decoding is enough: the text is either the original UTF-8 with ASCII backslashes and
    // digits added, or pure ASCII because every high byte was escaped.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
}

// filter_escape(value) -> the value with * ( ) \ NUL (and, for bytes that
// are not UTF-8 text, every byte above 0x7f) written as \XX, so it stands
// for itself in a filter.
PyObject *mod_filter_escape(PyObject *, PyObject *args) {
    PyObject *v = nullptr;
    if (!PyArg_ParseTuple(args, "O", &v)) return nullptr;
    std::string in;
    if (!as_bytes(v, &in)) return nullptr;
    const bool text = is_text(v, in);
    std::string out;
    for (unsigned char c : in) {
        // The escape is always a backslash and two hexadecimal digits, as filters require, unlike
        // the backslash and character that mod_dn_escape can use. "a*(b" becomes "a\2a\28b". The
        // two functions are therefore not interchangeable.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || (!text && c >= 0x80)) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
}

PyObject *mod_err2string(PyObject *, PyObject *args) {
    int code = 0;
    if (!PyArg_ParseTuple(args, "i", &code)) return nullptr;
    return PyUnicode_FromString(ldap_err2string(code));
}

PyObject *mod_set_error_factory(PyObject *, PyObject *args) {
    PyObject *f = nullptr;
    if (!PyArg_ParseTuple(args, "O", &f)) return nullptr;
    Py_XINCREF(f);
    // The new object is stored before the old one is released, so any Python code run by that
    // release already sees the new factory. The reference taken above keeps it alive for the rest
    // of the process or until it is replaced.
    Py_XSETREF(g_error_factory, f);
    Py_RETURN_NONE;
}

PyObject *mod_set_attributes_type(PyObject *, PyObject *args) {
    PyObject *t = nullptr;
    if (!PyArg_ParseTuple(args, "O", &t)) return nullptr;
    Py_XINCREF(t);
    // Follows the same order as the factory above. entry_tuple refuses to work until this has been
    // called.
    Py_XSETREF(g_attributes_type, t);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"dn_parse", mod_dn_parse, METH_VARARGS, "Parses a DN into RDNs of (type, value) pairs."},
    {"dn_escape", mod_dn_escape, METH_VARARGS, "Escapes a value for an RDN."},
    {"filter_escape", mod_filter_escape, METH_VARARGS, "Escapes a value for a search filter."},
    {"err2string", mod_err2string, METH_VARARGS, "The text of an LDAP result code."},
    {"set_error_factory", mod_set_error_factory, METH_VARARGS, nullptr},
    {"set_attributes_type", mod_set_attributes_type, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The -1 says that the module keeps its state in globals, which is the case for the registered
// factory, the Attributes class and the key database record. Such a module does not support
// separate copies per sub-interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_zylldap", "The compiled half of zylldap.", -1, module_methods};

}  // namespace

PyMODINIT_FUNC PyInit__zylldap() {
    ConnType.tp_name = "zylldap._zylldap.Handle";
    ConnType.tp_basicsize = sizeof(ConnObject);
    // The base-type flag lets Python code derive classes from Handle.
    ConnType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ConnType.tp_new = conn_new;
    ConnType.tp_dealloc = reinterpret_cast<destructor>(conn_dealloc);
    ConnType.tp_methods = conn_methods;
    ConnType.tp_getset = conn_getset;
    // Must come after all slots are set, since it fills in the inherited ones and builds the
    // type's dictionary from the method and attribute tables.
    if (PyType_Ready(&ConnType) < 0) return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    // PyModule_AddObject takes over a reference only when it succeeds. One is added beforehand for
    // it, and the failing path has to give that one back itself.
    Py_INCREF(&ConnType);
    if (PyModule_AddObject(m, "Handle", reinterpret_cast<PyObject *>(&ConnType)) < 0) {
        Py_DECREF(&ConnType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
