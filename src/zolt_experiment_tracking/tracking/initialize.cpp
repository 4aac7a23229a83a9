// zolt_experiment_tracking.tracking.initialize: `init`, the start of tracking.
//
//     import logging
//     import os
//     from typing import Union
//
//     from mlflow.entities import LifecycleStage
//     from mlflow.protos.databricks_pb2 import INVALID_PARAMETER_VALUE
//
//     from zolt_experiment_tracking.auth.authenticator import Authenticator
//     from zolt_experiment_tracking.auth.lookup import check_authentication
//     from zolt_experiment_tracking.auth.user import User
//     from zolt_experiment_tracking.constants import DEFAULT_EXPERIMENT_NAME
//     from zolt_experiment_tracking.exception import ExperimentTrackingException, ServerNotAccessibleException
//     from zolt_experiment_tracking.entities.experiment import Experiment
//     from zolt_experiment_tracking.entities.project import Project
//     from zolt_experiment_tracking.tracking.client import Client, create_mlflow_client
//     from zolt_experiment_tracking.constants import DEFAULT_TRACK_SERVER, ENV_EXP_TRACKING_SERVER_URI
//     from zolt_experiment_tracking.utils.validation import is_server_up, is_cloud, check_address, experiment_by_name,
//         without_credentials
//     from zolt_experiment_tracking.tracking.refusals import calling
//     import zolt_experiment_tracking.context as context
//
//     logger = logging.getLogger(__name__)
//
//     def init(project, experiment=DEFAULT_EXPERIMENT_NAME, use_if_exists=True,
//              tracking_uri: str = DEFAULT_TRACK_SERVER, authenticator=None): ...
#include "mlflow_error.h"
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::kw;
using pyx::object;

// Adds the parts to a str from left to right, in the order given. Callers pass names, ids and
// other values through pyx::format first where those may not be str, since Python refuses to add
// another type to a str.
object concat(std::initializer_list<handle> parts) {
    object text = pyx::borrow(STR(""));
    for (handle part : parts) text = pyx::add(text, part);
    return text;
}

// "create experiment 'name'": what a refusal of the server names.
object action(const char* verb, handle experiment_name) {
    // %S formats with str(), so the name need not be a str itself.
    return pyx::check(PyUnicode_FromFormat("%s experiment '%S'", verb, experiment_name.get()));
}

// Looks the logger up in the module's globals at each call; exec_module puts it there. Callers
// have built the whole message by the time this runs, whatever the log level is.
void debug(const Frame& f, handle message) { pyx::call_method(f.global(ID(logger)), ID(debug), {message}); }

// The MLflow error of a create that lost the race for the name to another start.
bool already_exists(handle exception) { return pyx::has_error_code(exception, "RESOURCE_ALREADY_EXISTS"); }

// def init(project: Union[str, Project], experiment: Union[str, Experiment] = DEFAULT_EXPERIMENT_NAME,
//          use_if_exists=True, tracking_uri: str = DEFAULT_TRACK_SERVER,
//          authenticator: Authenticator = None) -> Union[Project, Experiment]:
object init(const Frame& f) {
    // The indexes follow the order of .params in exec_module: 0 project, 1 experiment, 2
    // use_if_exists, 3 tracking_uri, 4 authenticator. Moving a parameter there means changing the
    // indexes here.
    handle use_if_exists = f[2], tracking_uri = f[3], authenticator = f[4];
    // These two are owning objects, not handles like the three above, because steps 6, 7 and 13
    // put new entities in their place.
    object project = pyx::borrow(f[0]), experiment = pyx::borrow(f[1]);

    // 1. using_default_experiment = experiment == DEFAULT_EXPERIMENT_NAME
    object using_default_experiment = pyx::compare(experiment, f.global(ID(DEFAULT_EXPERIMENT_NAME)), Py_EQ);

    // 2. previous_authenticator = context.current_client.authenticator if context.current_client else None
    object context = f.global(ID(context));
    // Read before step 4 calls update on this same context client, so that the value is the one
    // that stood before this call of init.
    object previous_authenticator = pyx::truthy(pyx::getattr(context, ID(current_client)))
                                        ? pyx::getattr(pyx::getattr(context, ID(current_client)), ID(authenticator))
                                        : pyx::none();

    // Offline (ZOLT_TRACKING_MODE=offline): no request at all. No login, no server
    // check, no experiment lookup; iterations keep everything in their journals for
    // `sync`, which does those steps later.
    const bool offline = pyx::truthy(pyx::call(f.import_from("zolt_experiment_tracking.tracking.offline", "is_offline")));

    // 3. current_client = Client(check_authentication(authenticator or previous_authenticator))
    object chosen = pyx::truthy(authenticator) ? pyx::borrow(authenticator) : previous_authenticator;
    // check_authentication is skipped offline, and the chosen authenticator goes to the client as
    // it is, None included.
    object resolved = offline ? chosen : pyx::call(f.global(ID(check_authentication)), {chosen});
    // The later steps work on this client: step 10 gives it the address, step 13 puts it in the
    // returned project, and its user receives the active experiment and project.
    object current_client = pyx::call(f.global(ID(Client)), {resolved});

    // 4. context.current_client.update(current_client)
    pyx::call_method(pyx::getattr(f.global(ID(context)), ID(current_client)), ID(update), {current_client});

    // 5. current_user = current_client.user
    object current_user = pyx::getattr(current_client, ID(user));

    // 6., 7. bare names become entities
    object Project = f.global(ID(Project));
    // Whatever is not a Project is taken as a name, with None as its description. This Project has
    // no client yet; it only carries the name and description to step 13, which builds the one
    // that is returned.
    if (!pyx::isinstance(project, Project)) project = pyx::call(Project, {project, Py_None});
    object Experiment = f.global(ID(Experiment));
    // Step 1 has to stay ahead of this line: it compares the caller's argument with the default
    // name, and from here on the variable holds an entity instead of a bare name.
    if (!pyx::isinstance(experiment, Experiment)) experiment = pyx::call(Experiment, {experiment, Py_None});

    // 8.
    object project_name = pyx::getattr(project, ID(name));
    object project_description = pyx::getattr(project, ID(description));
    // Of an Experiment passed by the caller only the name and description are used. Its id is not
    // read: the id comes from the server's record, or is None offline.
    object experiment_name = pyx::getattr(experiment, ID(name));
    object experiment_description = pyx::getattr(experiment, ID(description));

    // 9. if not project_name: raise ExperimentTrackingException(message=..., error_code=INVALID_PARAMETER_VALUE)
    if (!pyx::truthy(project_name)) {
        // Reached for an empty name as well as for None. Steps 3 and 4 have run by now, so the
        // context's client has already been updated when this error is raised.
        object error = pyx::call_kw(f.global(ID(ExperimentTrackingException)), {},
                                    {kw{ID(message), STR("Must specify `project_name`.")},
                                     kw{ID(error_code), f.global(ID(INVALID_PARAMETER_VALUE))}});
        pyx::raise_instance(error);
    }

    // 10. the server's address: the hosted deployment's, or the argument
    if (pyx::truthy(pyx::call(f.global(ID(is_cloud))))) {
        // In the hosted case the tracking_uri argument is ignored. os.getenv gives None when the
        // variable is not set, and that None is then what the client is given.
        object uri = pyx::call_method(f.global(ID(os)), ID(getenv), {f.global(ID(ENV_EXP_TRACKING_SERVER_URI))});
        pyx::setattr(current_client, ID(tracking_uri), uri);
    } else {
        pyx::setattr(current_client, ID(tracking_uri), tracking_uri);
    }

    // 11.
    object resolved_tracking_uri = pyx::getattr(current_client, ID(tracking_uri));
    // a password in the address is never logged or shown
    debug(f, concat({STR("Using tracking server uri: "),
                     pyx::format(pyx::call(f.global(ID(without_credentials)), {resolved_tracking_uri}))}));

    // 12. check_address(resolved_tracking_uri); address = resolved_tracking_uri.rstrip("/")
    pyx::call(f.global(ID(check_address)), {resolved_tracking_uri});
    // rstrip takes off every trailing slash, so "host//" becomes "host". Only this local copy is
    // shortened; the client keeps the address as it was given.
    object address = pyx::call_method(resolved_tracking_uri, ID(rstrip), {STR("/")});
    // The order of the test matters: offline is looked at first, so is_server_up sends no request
    // then. check_address above runs in both modes.
    if (!offline && !pyx::truthy(pyx::call(f.global(ID(is_server_up)), {address}))) {
        object message = concat({STR("Unable to communicate with Experiment Tracking server. Please make sure the "
                                     "server at '"),
                                 pyx::call(f.global(ID(without_credentials)), {address}),
                                 STR("' is running, and the address is correct.")});
        pyx::raise_with(f.global(ID(ServerNotAccessibleException)), {message});
    }

    // 13.
    object client = pyx::call(f.global(ID(create_mlflow_client)), {pyx::getattr(current_client, ID(tracking_uri))});
    // A new Project, now with the client, which Project's own methods need to reach the server. A
    // Project passed in by the caller is not changed, and the one returned is a different object.
    project = pyx::call(Project, {project_name, project_description, current_client});

    // 14.
    if (pyx::truthy(using_default_experiment)) return project;

    // With the default experiment init has returned just above, with no lookup made and without
    // setting the user's active experiment or project.
    if (offline) {
        // The id is None because no server was asked for one. For the same reason use_if_exists
        // and the check for a deleted experiment play no part offline.
        object active_experiment = pyx::call(Experiment, {experiment_name, experiment_description, Py_None, project});
        pyx::setattr(current_user, ID(active_experiment), active_experiment);
        pyx::setattr(current_user, ID(active_project), project);
        return active_experiment;
    }

    // 15. record = experiment_by_name(client, address, experiment_name): a server that
    // answers no MLflow JSON is named as such
    object record = pyx::call(f.global(ID(experiment_by_name)), {client, address, experiment_name});

    // 16., 17. reuse the experiment, or create it
    if (pyx::truthy(record)) {
        // The refusal is a plain Exception, not one of the package's own types, so callers can
        // catch it only as Exception. The same text and type are raised further down when the
        // experiment turns up during the create.
        if (!pyx::truthy(use_if_exists)) {
            object message = concat({STR("Experiment already exists with name: "), pyx::format(pyx::getattr(record, ID(name)))});
            pyx::raise_with(pyx::borrow(PyExc_Exception), {message});
        }
        debug(f, concat({STR("Re-using experiment with name: "), pyx::format(experiment_name), STR(" and ID: "),
                         pyx::format(pyx::getattr(record, ID(experiment_id)))}));
    } else {
        // Stays empty unless the create succeeds, and so tells the two outcomes apart after the
        // try block.
        object experiment_id;
        // Only the create is inside the try. The read of the new experiment comes after it, so
        // that an error from that read is never taken for a lost race.
        try {
            // a refusal (401, 403) is told as such (refusals.calling)
            experiment_id = pyx::call(f.global(ID(calling)),
                                      {client, action("create", experiment_name),
                                       pyx::getattr(client, ID(create_experiment)), experiment_name});
        } catch (const pyx::error_already_set&) {
            // Another start created the experiment since the lookup: take it as
            // if the lookup had found it.
            pyx::Caught e;
            // Errors other than a name already taken, such as a refusal or a lost connection,
            // leave init unchanged.
            if (!already_exists(e.value())) e.reraise();
            // Read by name, because the failed create gave no id.
            record = pyx::call(f.global(ID(calling)), {client, action("read", experiment_name),
                                                       pyx::getattr(client, ID(get_experiment_by_name)),
                                                       experiment_name});
            // The server said that the name exists, yet the lookup finds nothing. The create's own
            // error is raised again, as there is no record to go on with.
            if (!pyx::truthy(record)) e.reraise();
        }
        // Tests whether the object holds anything, not whether the id is true in Python's sense.
        // Set: this call created the experiment. Empty: another start did, and use_if_exists
        // decides as it would after a successful lookup, with False raising and True reusing the
        // record.
        if (experiment_id) {
            // The create returns only an id, while steps 18 and 19 need the record's
            // lifecycle_stage, name and experiment_id.
            record = pyx::call(f.global(ID(calling)), {client, action("read", experiment_name),
                                                       pyx::getattr(client, ID(get_experiment)), experiment_id});
            debug(f, concat({STR("New experiment created with name: "), pyx::format(experiment_name), STR(" and ID: "),
                             pyx::format(pyx::getattr(record, ID(experiment_id)))}));
        } else if (!pyx::truthy(use_if_exists)) {
            object message = concat({STR("Experiment already exists with name: "), pyx::format(pyx::getattr(record, ID(name)))});
            pyx::raise_with(pyx::borrow(PyExc_Exception), {message});
        } else {
            debug(f, concat({STR("Re-using experiment with name: "), pyx::format(experiment_name), STR(" and ID: "),
                             pyx::format(pyx::getattr(record, ID(experiment_id)))}));
        }
    }

    // 18. a deleted experiment cannot be the active one
    object active_stage = pyx::getattr(f.global(ID(LifecycleStage)), ID(ACTIVE));
    // Applies to a found, a newly created and a raced experiment alike, and refuses any stage
    // other than ACTIVE. MLflow keeps the name of a deleted experiment taken, so a lookup by name
    // can return one. With use_if_exists False such an experiment has already failed above as
    // existing.
    if (pyx::truthy(pyx::compare(pyx::getattr(record, ID(lifecycle_stage)), active_stage, Py_NE))) {
        // The same as Python's "..." % name: a str on the right-hand side fills the single %s.
        object message = pyx::check(PyUnicode_Format(
            STR("Cannot set a deleted experiment '%s' as the active experiment. You can restore the experiment, or "
                "permanently delete the  experiment to create a new one.")
                .get(),
            pyx::getattr(record, ID(name)).get()));
        object error = pyx::call_kw(f.global(ID(ExperimentTrackingException)), {},
                                    {kw{ID(error_code), f.global(ID(INVALID_PARAMETER_VALUE))}, kw{ID(message), message}});
        pyx::raise_instance(error);
    }

    // 19. - 21.
    object active_experiment = pyx::call(Experiment, {pyx::getattr(record, ID(name)), experiment_description,
                                                      pyx::getattr(record, ID(experiment_id)), project});
    // Set only after every check has passed, so an error raised above leaves the user's active
    // experiment and project as they were.
    pyx::setattr(current_user, ID(active_experiment), active_experiment);
    pyx::setattr(current_user, ID(active_project), project);
    return active_experiment;
}

// Runs once for each module object, when Python executes the module. The names bound here are the
// globals that init looks up through f.global while it runs, so a name dropped from these imports
// shows up only as an error in a later call, not at build time.
int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_module("logging");
        mod.import_module("os");
        mod.import_from("typing", {"Union"});
        mod.import_from("mlflow.entities", {"LifecycleStage"});
        mod.import_from("mlflow.protos.databricks_pb2", {"INVALID_PARAMETER_VALUE"});
        mod.import_from("zolt_experiment_tracking.auth.authenticator", {"Authenticator"});
        mod.import_from("zolt_experiment_tracking.auth.lookup", {"check_authentication"});
        mod.import_from("zolt_experiment_tracking.auth.user", {"User"});
        mod.import_from("zolt_experiment_tracking.constants", {"DEFAULT_EXPERIMENT_NAME"});
        mod.import_from("zolt_experiment_tracking.exception",
                        {"ExperimentTrackingException", "ServerNotAccessibleException"});
        mod.import_from("zolt_experiment_tracking.entities.experiment", {"Experiment"});
        mod.import_from("zolt_experiment_tracking.entities.project", {"Project"});
        mod.import_from("zolt_experiment_tracking.tracking.client", {"Client", "create_mlflow_client"});
        mod.import_from("zolt_experiment_tracking.constants", {"DEFAULT_TRACK_SERVER", "ENV_EXP_TRACKING_SERVER_URI"});
        mod.import_from("zolt_experiment_tracking.utils.validation",
                        {"is_server_up", "is_cloud", "check_address", "experiment_by_name", "without_credentials"});
        mod.import_from("zolt_experiment_tracking.tracking.refusals", {"calling"});
        // Binds the module, not its current_client, so that init sees whichever client the context
        // holds at the time of the call.
        mod.import_as("zolt_experiment_tracking.context", "context");
        mod.set("logger", pyx::call_method(mod.get("logging"), ID(getLogger), {mod.name()}));

        // The default of the str-annotated tracking_uri is checked as every argument is.
        object default_server = mod.get("DEFAULT_TRACK_SERVER");
        // Accepts None or an exact str; a subclass of str is refused. The check runs while the
        // module loads, so a default of the wrong type makes the import itself fail.
        if (!default_server.is_none() && !PyUnicode_CheckExact(default_server.get()))
            pyx::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                       "tracking_uri", PyUnicode_Type.tp_name, Py_TYPE(default_server.get())->tp_name);

        object Union = mod.get("Union");
        handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        // Union[str, Project] passes its two types as one tuple, hence the tuple as key. Project
        // and Experiment must be imported before these lines.
        object project_or_name = pyx::getitem(Union, pyx::tuple({str_type, mod.get("Project")}));
        object experiment_or_name = pyx::getitem(Union, pyx::tuple({str_type, mod.get("Experiment")}));
        // init returns the Project when the default experiment was asked for, and an Experiment
        // otherwise.
        object project_or_experiment = pyx::getitem(Union, pyx::tuple({mod.get("Project"), mod.get("Experiment")}));
        // The four defaults belong to the last four of the five parameters, so project is
        // required. They are fixed here at load, whereas step 1 reads DEFAULT_EXPERIMENT_NAME from
        // the globals at each call: rebinding that global later would change the comparison but
        // not the default.
        mod.set("init",
                mod.function({.name = "init",
                              .impl = init,
                              .params = {{"project", project_or_name},
                                         {"experiment", experiment_or_name},
                                         {"use_if_exists"},
                                         pyx::StrParam("tracking_uri"),
                                         {"authenticator", mod.get("Authenticator")}},
                              .doc = "\n"
                                     "    Start an experiment and set the given experiment as an active experiment.\n"
                                     "\n"
                                     "    :param project: Case sensitive name of the project to be created.\n"
                                     "    :param experiment: Case sensitive name of the experiment to be created.\n"
                                     "    :param use_if_exists: Use same experiment if already exists.\n"
                                     "    :param tracking_uri: Tracking server URI.If not specified, "
                                     "http://localhost:5000 will be used.\n"
                                     "    :param authenticator: Authenticator details.\n"
                                     "\n"
                                     "    .. note:: If Authenticator is not specified, will try to resolve from the\n"
                                     "    previous init() call. If it fails, it will assume the open communication.\n"
                                     "    ",
                              .defaults = pyx::tuple({mod.get("DEFAULT_EXPERIMENT_NAME"), Py_True, default_server,
                                                      Py_None}),
                              .return_annotation = project_or_experiment,
                              .has_return_annotation = true}));
    });
}

// Python reads this table up to the entry with slot 0, so new slots go before it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The 0 after the null docstring is the size of the per-module state: there is none, and what init
// needs lives in the module's globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "initialize", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a finished module: Python creates the module from it and then runs
// exec_module through the slot. The definition must outlive this call, which its static storage
// ensures.
PYX_MODULE_INIT(initialize) { return PyModuleDef_Init(&module_def); }
