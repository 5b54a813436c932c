"""The function catalogue: which node functions exist, and what their ports take.

    python examples/function_catalogue.py
"""

from vantorel import specindex

# Every node type a spec can name, in schema order.
names = specindex.list_functions()
print(f"{len(names)} node functions, from {names[0]} to {names[-1]}")

# One function: its ports, whether each takes upstream data or a fixed value.
join = specindex.get_function_spec("join")
if join is None:
    raise SystemExit("the schema has no join node")
print(f"\njoin: {join['description']}")
for port, spec in join["input_ports"].items():
    need = "required" if spec["required"] else "optional"
    many = ", any number" if spec.get("multiple") else ""
    print(f"  {port:14s} {spec['type']:20s} {spec['connection']:9s} {need}{many}")
print(f"  notes: {join['notes']}")

column_name = specindex.get_port_type_info("COLUMN_NAME")
if column_name is None:
    raise SystemExit("the schema has no COLUMN_NAME port type")
print("\nCOLUMN_NAME ports take:", column_name["description"])

# The whole catalogue as Markdown, e.g. for a prompt or a help page.
text = specindex.generate_catalogue_text()
print("\n" + "\n".join(text.splitlines()[:12]) + "\n...")
