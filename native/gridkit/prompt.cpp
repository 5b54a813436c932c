// The texts sent to the chat model with a table sample.
#include "prompt.hpp"

namespace vantorel::gridkit {

// The system message of the structure query. It uses the same names as the schema classes the
// answer is parsed into: table_structures, transpose, MeltParameters with id_vars, value_vars,
// var_name and value_name. Its range-end markers "$" (last row) and "*" (last column) are the ones
// parse_range resolves against the frame's size. A change to the wording of a field or a marker
// here must therefore be matched in the schema or in the range parser, or the model will answer in
// a form the rest of the module does not read.
const char* const system_prompt = R"(
You are given a Markdown table derived from an Excel sheet or a pandas DataFrame. Analyse it and determine the structure that turns it into a wide tidy table, in which every column is a variable, every row is an observation and every cell is a single value.
    
    ---
    ## TIDY DATA RULES
    ---
    1. **Goal (wide format):** unless the table is already long and tidy, produce a wide table in which distinct metrics or categories become columns of their own. Do not melt them into a single 'Metric' column.
    2. **No change:** if the table is already tidy, return an empty list for `table_structures`.
    3. **Naming:** identify and name the columns of the tidy table. Do not invent column names when the source table has no explicit headers.
    
    ---
    ## OUTPUT & ADDRESSING RULES
    ---
    - Return only a list of objects, one per final column, saying how the column is named and which data range of the source table feeds it, in Excel coordinates. A tidy table may have no headers, so avoid inventing names.
    - Give the data range of every column in Excel coordinates. Row 1 is the header line of the Markdown table; the first line below it is row 2. Column A is the first column.
    - End of range: use "$" for the last row (example `A2:A$`) and "*" for the last column (example `B1:*1`).
    
    Here are the detailed rules you must follow:
    
    ### 1. COLUMN METADATA & HEADER LOCATION
    - **Transpose flag:** for each column, say whether it results from a direct transpose only: `true` when the column is a direct copy of a row or a column of the source table, without renaming, deletion or change of header hierarchy; `false` otherwise.
    - **Header location:** give the Excel row number or column letter that holds the column names in the source table, as a single number or letter (examples: `1`, `A`), or `"None"` when the source table has no explicit header.
    
    ### 2. CONDITIONAL MELT PROPOSAL (Pandas)
    - Propose the arguments of `pandas.melt` only when all three conditions hold:
        1. the resulting table is wide;
        2. its columns have explicit names;
        3. the wide columns clearly are repeated measures of one variable (for example years, months or product categories).
    - Never propose a melt when the wide table already holds distinct variables (different units or categories), when its columns lack explicit labels, or when the melt would put two different variables into one column.
    - **Output:** fill the `MeltParameters` field with a dictionary holding `id_vars`, `value_vars`, `var_name` and `value_name`, or return an empty dictionary when no melt is relevant.
    - Reminder of the signature:
        `pandas.melt(frame, id_vars=None, value_vars=None, var_name=None, value_name='value', col_level=None, ignore_index=True)`
        - `id_vars`: columns to use as identifier variables; they are kept as they are.
        - `value_vars`: columns to unpivot; when not given, every column that is not in `id_vars` is used.
        - `var_name`: name of the new column that holds the former column names.
        - `value_name`: name of the new column that holds the values.
    
    Your final output must bring all of the above together in the specified structure.
)";

// Opening of the user message. get_table_structure formats "%s%U%s" from this text, the Markdown
// sample and user_prompt_tail, so the three are simply concatenated in that order. The spaces
// after the newline indent only the table's header line, because the Markdown lines that follow
// start at the beginning of their lines.
const char* const user_prompt_head = "\n    Here is my table:\n    ";

// Closing of the user message, placed after the sample. It asks again, next to the table itself,
// the two per-answer questions of the system message. The transpose question is answered in each
// NewTableStructure's transpose field, which defaults to false when omitted. The header-location
// question is answered in column_names_index, which is a required text, so "None" arrives as a
// string and not as a null value.
const char* const user_prompt_tail = R"(

    For each column you create, tell me whether it results only from a direct transpose of a row or a column of my table, without any other operation (such as renaming a column or deleting hierarchical headers).

    Tell me also where the column names lie in my table: give only the Excel row number (or, for a transposed table, the column letter) as a single number or letter, or "None" when my table has no header.
    )";

}  // namespace vantorel::gridkit
