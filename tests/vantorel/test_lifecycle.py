"""Spec life cycle (load, reset_spec, update_from_spec, close, with) and listeners."""

import hashlib
import logging

import pytest

from vantorel import vantorel as core

OTHER_XML = """<vantorel schemaVersion="1.0"><inputs><input id="9" label="b" location="" format="CSV"
visibility="false"/></inputs><pipeline/></vantorel>"""


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def project(ws, builds, events):
    project = core.Vantorel(workspace_path=ws)
    project.subscribe(events)
    builds.calls.clear()
    return project


class TestListeners:
    def test_subscribe_once_and_unsubscribe_unknown(self, events):
        project = core.Vantorel()
        project.subscribe(events)
        project.subscribe(events)
        project.unsubscribe(print)
        assert project._listeners == [events]
        project.unsubscribe(events)
        assert project._listeners == []

    def test_bound_methods_compare_equal(self):
        class Host:
            def on(self, *_):
                pass

        host, project = Host(), core.Vantorel()
        project.subscribe(host.on)
        project.subscribe(host.on)
        assert len(project._listeners) == 1

    def test_raising_listener_is_skipped_silently(self, events, caplog):
        project = core.Vantorel()

        def boom(*_):
            raise RuntimeError("listener")

        project.subscribe(boom)
        project.subscribe(events)
        with caplog.at_level(logging.DEBUG):
            project.remove_node("x")
        assert events == [("graph", {})] and not caplog.records

    def test_listener_added_during_an_emission_is_called_in_it(self, events):
        project = core.Vantorel()
        project.subscribe(lambda *_: project.subscribe(events))
        project._emit("ping", 1)
        assert events == [("ping", 1)]

    def test_listener_removing_itself_does_not_skip_others_wrongly(self, events):
        project = core.Vantorel()

        def once(*_):
            project.unsubscribe(once)

        project.subscribe(once)
        project.subscribe(events)
        project._emit("ping", None)
        # Walking by position: the next listener moved into the freed place.
        assert events == [] and project._listeners == [events]
        project._emit("ping", None)
        assert events == [("ping", None)]

    @pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_an_interruption_raised_by_a_listener_reaches_the_caller(self, events, interruption):
        project = core.Vantorel()

        def stop(*_):
            raise interruption()

        project.subscribe(stop)
        project.subscribe(events)
        with pytest.raises(interruption):
            project._emit("ping", None)
        with pytest.raises(interruption):
            project.reset_spec()
        assert events == []

    @pytest.mark.parametrize(
        "shrink_at, drop, match_at",
        [(1, 3, None),  # the list ends before the walk does
         (2, 3, 2),  # the entry found is gone by the time it is removed
         (1, 1, 2)],  # a shorter list that still holds the entry found
    )
    def test_unsubscribe_behaves_as_list_remove_when_eq_shortens_the_list(self, shrink_at, drop, match_at):
        """The callback's __eq__ drops the last entries of the listener list on
        one comparison: the outcome is the one list.remove gives on the same list."""

        def scenario(remove):
            holder = core.Vantorel()
            listeners = [object() for _ in range(4)]
            holder._listeners = list(listeners)
            calls = []

            class Shrinking:
                def __eq__(self, other):
                    calls.append(other)
                    if len(calls) == shrink_at:
                        del holder._listeners[-drop:]
                    return len(calls) == match_at

                __hash__ = object.__hash__

            remove(holder, Shrinking())
            return [listeners.index(entry) for entry in holder._listeners]

        def by_list(holder, callback):
            try:
                holder._listeners.remove(callback)
            except ValueError:
                pass

        assert scenario(lambda holder, callback: holder.unsubscribe(callback)) == scenario(by_list)

    def test_payload_shared_by_listeners_of_one_emission(self):
        project = core.Vantorel()
        seen = []
        project.subscribe(lambda t, p: seen.append(p))
        project.subscribe(lambda t, p: seen.append(p))
        project.reset_spec()
        assert seen[0] is seen[1] and seen[0] == {}


class TestLoad:
    def test_first_load_without_arguments_counts_as_changed(self, ws, project, events, builds, spec_xml):
        (ws / "vantorel.xml").write_text(spec_xml, encoding="utf-8")
        project.load(ws / "vantorel.xml")
        project._data_cache["x"] = 1
        project.load()
        assert project.spec.inputs == [] and project._data_cache == {}
        assert project._spec_hash == sha("")
        assert events == [("graph", {}), ("graph", {})] and len(builds.calls) == 2

    def test_unchanged_spec_only_logs(self, ws, project, events, builds, caplog, spec_xml):
        spec_file = ws / "vantorel.xml"
        spec_file.write_text(spec_xml, encoding="utf-8")
        project.load(spec_file)
        spec, events[:] = project.spec, []
        inputs = {"1": [1]}
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            project.load(xml_spec=str(spec_file), external_inputs=inputs)
        assert caplog.messages == ["Vantorel spec unchanged."]
        assert project.spec is spec and events == [] and project.external_inputs is inputs
        project.load(external_inputs={})
        spec_file.write_text(OTHER_XML, encoding="utf-8")
        project.load(spec_file)
        assert [i.id for i in project.spec.inputs] == ["9"] and project.external_inputs is inputs

    def test_changed_workspace_counts_as_changed(self, ws, tmp_path, project, builds, spec_xml):
        project.load(spec_xml)
        other = tmp_path / "other"
        project.load(spec_xml, workspace_path=other)
        assert project.workspace_path == other
        assert builds.calls[-1]["workspace"] == other
        project.load(spec_xml, workspace_path="")
        assert project.workspace_path == other

    def test_xml_text_is_hashed_and_parsed(self, project, spec_xml):
        project._last_run_hash = "old"
        project._catalog_instance = object()
        project.load(spec_xml)
        assert project._spec_hash == sha(spec_xml)
        assert [n.id for n in project.spec.nodes] == ["2"]
        assert project._last_run_hash is None and project._catalog_instance is None

    def test_parse_error_keeps_spec_and_is_retried(self, project, events, spec_xml):
        project.load(spec_xml)
        spec, spec_hash, events[:] = project.spec, project._spec_hash, []
        for _ in range(2):  # the second try parses again instead of saying "unchanged"
            with pytest.raises(FileNotFoundError):
                project.load("missing.xml")
        assert project.spec is spec and project._spec_hash == spec_hash and events == []

    @pytest.mark.parametrize("bad", ["<vantorel><inputs>", "<!DOCTYPE v [<!ENTITY e 'x'>]><vantorel/>"])
    def test_malformed_or_dtd_text_refused(self, project, bad):
        with pytest.raises((SyntaxError, ValueError)):
            project.load(bad)
        assert project.spec.inputs == []



class TestResetUpdateClose:
    def test_reset_spec(self, ws, project, events, builds):
        project.load(OTHER_XML)
        project._datasets_metadata.store_stats("b", [], 3)
        events[:], builds.calls[:] = [], []
        project.external_inputs["9"] = [1]
        project.reset_spec()
        assert project.spec.inputs == [] and project._spec_hash is None and project._last_run_hash is None
        assert project._datasets_metadata.read_from_cache() == {}
        assert project.external_inputs == {"9": [1]}
        assert events == [("graph", {})] and len(builds.calls) == 1

    def test_reset_without_workspace(self, events):
        project = core.Vantorel()
        project.subscribe(events)
        project.reset_spec()
        assert events == [("graph", {})]

    def test_update_from_spec(self, project, events, builds, spec_xml):
        project.load(spec_xml)
        spec_hash, events[:], builds.calls[:] = project._spec_hash, [], []
        project._last_run_hash = "done"
        project.update_from_spec(OTHER_XML)
        assert [i.id for i in project.spec.inputs] == ["9"]
        assert events == [("graph_update", None)] and not builds.calls
        assert project._spec_hash == spec_hash and project._last_run_hash is None
        project.load(spec_xml)  # the text load last accepted still counts as unchanged
        assert [i.id for i in project.spec.inputs] == ["9"]

    def test_close_twice_and_stay_usable(self, project):
        project._data_cache["x"] = 1
        project.close()
        project.close()
        assert project._data_cache == {} and project._catalog_instance is None
        project.add_input("1", "a.csv")
        assert project.get_inputs() == [("1", "a")]

    def test_with_block_closes_and_lets_errors_through(self, ws, builds):
        closed = []
        with pytest.raises(KeyError):
            with core.Vantorel(workspace_path=ws) as project:
                assert isinstance(project, core.Vantorel)
                project.close = lambda: closed.append(True)
                raise KeyError("block")
        assert closed == [True]
        assert project.__exit__(None, None, None) is False


class TestStaleStateAfterChanges:
    def test_new_in_memory_inputs_void_the_run_hash(self, project, spec_xml):
        project.load(spec_xml)
        project._last_run_hash = "done"
        project.load(spec_xml, external_inputs={"1": [1, 2]})
        assert project._last_run_hash is None
        project._last_run_hash = "done"
        project.load(spec_xml)  # nothing new: the hash stays
        assert project._last_run_hash == "done"

    @pytest.mark.parametrize(
        "change",
        [lambda p: p.load(OTHER_XML), lambda p: p.reset_spec(), lambda p: p.update_from_spec(OTHER_XML),
         lambda p: p.add_input("20"), lambda p: p.add_node("21", "t", []), lambda p: p.remove_node("x"),
         lambda p: p.remove_input("x")],
        ids=["load", "reset_spec", "update_from_spec", "add_input", "add_node", "remove_node", "remove_input"],
    )
    def test_spec_changes_void_the_id_name_map(self, project, change):
        project._id_name_map["1"] = "stale name"
        change(project)
        assert project._id_name_map == {}
