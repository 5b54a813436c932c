"""Stand-in for the packaged transform-graph schema.

``get_transformgraph_xsd()`` returns the text of ``TransformGraph.xsd``. The
text is held here as well, so that readers of the schema still have it when
the file beside the modules is missing; a test keeps the two copies equal.
"""

__all__ = ["get_transformgraph_xsd"]


def get_transformgraph_xsd() -> str:
    """The transform-graph XSD as text."""
    return _TRANSFORMGRAPH_XSD


_TRANSFORMGRAPH_XSD = """<?xml version="1.0" encoding="UTF-8"?>
<!--
  Transform-graph schema: the spec document (inputs, a pipeline of nodes and their ports),
  one complex type per node function, and the port types.

  Each node function is a complexType carrying xs:annotation/xs:appinfo/function (name, group),
  output (the name and port type of its result port, the type of what the function returns:
  DATAFRAME, FLOAT, INTEGER or DICT) and optionally notes; the comment right before it
  describes it. Its input ports are the
  elements of its sequence; the comment right before a port describes it and may name its
  semantic type as (Semantic: WORD). Port types starting with "Connected", and DataFrame and
  Image, take upstream data through sourceRef; the others take a literal value.
-->
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">

  <!-- Port type words of the function catalogue -->
  <xs:simpleType name="PortType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="DATAFRAME"/>
      <xs:enumeration value="COLUMN_NAME"/>
      <xs:enumeration value="COLUMN_NAME_OR_LIST"/>
      <xs:enumeration value="LIST"/>
      <xs:enumeration value="FLOAT"/>
      <xs:enumeration value="INTEGER"/>
      <xs:enumeration value="BOOLEAN"/>
      <xs:enumeration value="STRING"/>
      <xs:enumeration value="JSON"/>
      <xs:enumeration value="IMAGE"/>
      <xs:enumeration value="PARTITIONED"/>
      <xs:enumeration value="DICT"/>
    </xs:restriction>
  </xs:simpleType>

  <!-- Node types: the functions a node can name in its type attribute -->
  <xs:simpleType name="NodeType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="calculate_min"/>
      <xs:enumeration value="calculate_max"/>
      <xs:enumeration value="filter_less_than"/>
      <xs:enumeration value="filter_greater_than"/>
      <xs:enumeration value="filter_in_range"/>
      <xs:enumeration value="filter_equal"/>
      <xs:enumeration value="filter_not_equal"/>
      <xs:enumeration value="get_top_n"/>
      <xs:enumeration value="get_top_percentage"/>
      <xs:enumeration value="get_bottom_n"/>
      <xs:enumeration value="get_bottom_percentage"/>
      <xs:enumeration value="aggregate_mean"/>
      <xs:enumeration value="aggregate_count"/>
      <xs:enumeration value="aggregate_sum"/>
      <xs:enumeration value="aggregate_median"/>
      <xs:enumeration value="add_label"/>
      <xs:enumeration value="select_columns"/>
      <xs:enumeration value="drop_columns"/>
      <xs:enumeration value="rename_column"/>
      <xs:enumeration value="count_rows"/>
      <xs:enumeration value="slice_rows"/>
      <xs:enumeration value="sort_values"/>
      <xs:enumeration value="sample_rows"/>
      <xs:enumeration value="calc_distance"/>
      <xs:enumeration value="calc_ratio"/>
      <xs:enumeration value="join"/>
      <xs:enumeration value="union"/>
      <xs:enumeration value="melt"/>
      <xs:enumeration value="arithmetic_op"/>
      <xs:enumeration value="normalize_column"/>
      <xs:enumeration value="discretize"/>
      <xs:enumeration value="extract_date_part"/>
      <xs:enumeration value="rolling_statistics"/>
      <xs:enumeration value="lag_lead"/>
      <xs:enumeration value="offset_datetime"/>
      <xs:enumeration value="forecast_time_series"/>
      <xs:enumeration value="flatten_json"/>
      <xs:enumeration value="extract_json_nodes"/>
      <xs:enumeration value="extract_json_edges"/>
      <xs:enumeration value="geocode_location"/>
      <xs:enumeration value="get_country_contours"/>
      <xs:enumeration value="nlp_binarize_labels_auto"/>
      <xs:enumeration value="nlp_binarize_labels_hinted"/>
      <xs:enumeration value="hierarchical_rollup"/>
      <xs:enumeration value="tidy_excel_data"/>
      <xs:enumeration value="image_to_dataframe"/>
      <xs:enumeration value="extract_channel"/>
      <xs:enumeration value="image_metadata"/>
      <xs:enumeration value="execute_code"/>
      <xs:enumeration value="concat_partitions"/>
    </xs:restriction>
  </xs:simpleType>

  <!-- The spec document -->
  <xs:element name="vantorel" type="VantorelDocument"/>

  <xs:complexType name="VantorelDocument">
    <xs:sequence>
      <xs:element name="inputs" type="Inputs"/>
      <xs:element name="pipeline" type="Pipeline"/>
    </xs:sequence>
    <xs:attribute name="schemaVersion" type="xs:string" use="required"/>
  </xs:complexType>

  <xs:complexType name="Inputs">
    <xs:sequence>
      <xs:element name="input" type="Input" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <xs:complexType name="Input">
    <xs:annotation>
      <xs:documentation>A dataset read into the graph. Attributes beyond the fixed ones are
        options of the input (header, fieldSeparator, temporalFiles, ...).</xs:documentation>
    </xs:annotation>
    <xs:attribute name="id" type="xs:string" use="required"/>
    <xs:attribute name="label" type="xs:string"/>
    <xs:attribute name="location" type="xs:string"/>
    <xs:attribute name="format" type="xs:string"/>
    <xs:attribute name="visibility" type="xs:boolean"/>
    <xs:attribute name="url" type="xs:string"/>
    <xs:anyAttribute processContents="skip"/>
  </xs:complexType>

  <xs:complexType name="Pipeline">
    <xs:sequence>
      <xs:element name="node" type="Node" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <xs:complexType name="Node">
    <xs:sequence>
      <xs:element name="inputPort" type="InputPort" minOccurs="0" maxOccurs="unbounded"/>
      <xs:element name="outputPort" type="OutputPort" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
    <xs:attribute name="id" type="xs:string" use="required"/>
    <xs:attribute name="label" type="xs:string"/>
    <xs:attribute name="type" type="NodeType"/>
  </xs:complexType>

  <xs:complexType name="InputPort">
    <xs:attribute name="name" type="xs:string" use="required"/>
    <xs:attribute name="sourceRef" type="xs:string"/>
    <xs:attribute name="value" type="xs:string"/>
    <xs:attribute name="type" type="xs:string"/>
  </xs:complexType>

  <xs:complexType name="OutputPort">
    <xs:annotation>
      <xs:documentation>type holds a port type word (PortType): the output type that the node's
        function declares in its appinfo, e.g. FLOAT for calculate_max or DICT for
        tidy_excel_data.</xs:documentation>
    </xs:annotation>
    <xs:attribute name="id" type="xs:string" use="required"/>
    <xs:attribute name="name" type="xs:string"/>
    <xs:attribute name="visibility" type="xs:boolean"/>
    <xs:attribute name="type" type="xs:string"/>
    <xs:attribute name="label" type="xs:string"/>
  </xs:complexType>

  <!-- Connected ports: the value comes from the input or output port named by sourceRef -->
  <xs:complexType name="ConnectedDataFramePort">
    <xs:annotation><xs:documentation>A DataFrame fed by an input or by another node's output port.</xs:documentation></xs:annotation>
    <xs:attribute name="sourceRef" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="ConnectedJsonPort">
    <xs:annotation><xs:documentation>A parsed JSON document (dicts and lists) fed by a JSON input.</xs:documentation></xs:annotation>
    <xs:attribute name="sourceRef" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="ConnectedPartitionsPort">
    <xs:annotation><xs:documentation>A partitioned dataset fed by an input: partition key to loader or DataFrame.</xs:documentation></xs:annotation>
    <xs:attribute name="sourceRef" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="DataFrame">
    <xs:annotation><xs:documentation>A DataFrame fed by an input or by another node's output port.</xs:documentation></xs:annotation>
    <xs:attribute name="sourceRef" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="Image">
    <xs:annotation><xs:documentation>An image file fed by an image input.</xs:documentation></xs:annotation>
    <xs:attribute name="sourceRef" type="xs:string" use="required"/>
  </xs:complexType>

  <!-- Static ports: the value is written in the value attribute -->
  <xs:complexType name="StaticColumnNamePort">
    <xs:annotation><xs:documentation>The name of one column.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticColumnNameOrListPort">
    <xs:annotation><xs:documentation>A column name, or several names separated by commas.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticListPort">
    <xs:annotation><xs:documentation>A list of values, written as a comma-separated text.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticFloatPort">
    <xs:annotation><xs:documentation>A number, written in decimal.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticIntegerPort">
    <xs:annotation><xs:documentation>A whole number, written in decimal.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticBooleanPort">
    <xs:annotation><xs:documentation>True or False.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="StaticStringPort">
    <xs:annotation><xs:documentation>A text.</xs:documentation></xs:annotation>
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>

  <!-- Node functions -->

  <!-- Smallest value of a DataFrame column or of a list of values -->
  <xs:complexType name="calculate_min">
    <xs:annotation>
      <xs:appinfo>
        <function name="calculate_min" group="statistics"/>
        <output name="result" type="FLOAT"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The DataFrame whose column is read -->
      <xs:element name="df" type="ConnectedDataFramePort" minOccurs="0"/>
      <!-- The column whose minimum is computed -->
      <xs:element name="column" type="StaticColumnNamePort" minOccurs="0"/>
      <!-- Values to use instead of a DataFrame column -->
      <xs:element name="input_list" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Largest value of a DataFrame column or of a list of values -->
  <xs:complexType name="calculate_max">
    <xs:annotation>
      <xs:appinfo>
        <function name="calculate_max" group="statistics"/>
        <output name="result" type="FLOAT"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The DataFrame whose column is read -->
      <xs:element name="df" type="ConnectedDataFramePort" minOccurs="0"/>
      <!-- The column whose maximum is computed -->
      <xs:element name="column" type="StaticColumnNamePort" minOccurs="0"/>
      <!-- Values to use instead of a DataFrame column -->
      <xs:element name="input_list" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose column value is less than a threshold -->
  <xs:complexType name="filter_less_than">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_less_than" group="filters"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column compared with the threshold -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The threshold; dates are accepted for date columns -->
      <xs:element name="value" type="StaticFloatPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose column value is greater than a threshold -->
  <xs:complexType name="filter_greater_than">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_greater_than" group="filters"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column compared with the threshold -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The threshold; dates are accepted for date columns -->
      <xs:element name="value" type="StaticFloatPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose column value lies between two bounds, both included -->
  <xs:complexType name="filter_in_range">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_in_range" group="filters"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column compared with the bounds -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The lower bound -->
      <xs:element name="min_value" type="StaticFloatPort"/>
      <!-- The upper bound -->
      <xs:element name="max_value" type="StaticFloatPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose column value equals a given value -->
  <xs:complexType name="filter_equal">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_equal" group="filters"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column compared with the value -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The value to match -->
      <xs:element name="value" type="StaticStringPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose column value differs from a given value -->
  <xs:complexType name="filter_not_equal">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_not_equal" group="filters"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column compared with the value -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The value to exclude -->
      <xs:element name="value" type="StaticStringPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the n rows with the largest values in a column -->
  <xs:complexType name="get_top_n">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_top_n" group="selection"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to rank by -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The number of rows to keep -->
      <xs:element name="n" type="StaticIntegerPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the given fraction of rows with the largest values in a column -->
  <xs:complexType name="get_top_percentage">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_top_percentage" group="selection"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to rank by -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The fraction of rows to keep, between 0 and 1 -->
      <xs:element name="fraction" type="StaticFloatPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the n rows with the smallest values in a column -->
  <xs:complexType name="get_bottom_n">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_bottom_n" group="selection"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to rank by -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The number of rows to keep -->
      <xs:element name="n" type="StaticIntegerPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the given fraction of rows with the smallest values in a column -->
  <xs:complexType name="get_bottom_percentage">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_bottom_percentage" group="selection"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to rank by -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The fraction of rows to keep, between 0 and 1 -->
      <xs:element name="fraction" type="StaticFloatPort"/>
      <!-- Return the boolean row mask with the result instead of the filtered rows -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Mean of every numeric column, per group or over the whole table -->
  <xs:complexType name="aggregate_mean">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_mean" group="aggregation"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to group by; none gives one row for the whole table -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the names of the statistic columns -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Number of rows, per group or over the whole table -->
  <xs:complexType name="aggregate_count">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_count" group="aggregation"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to group by; none gives one row for the whole table -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sum of every numeric column, per group or over the whole table -->
  <xs:complexType name="aggregate_sum">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_sum" group="aggregation"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to group by; none gives one row for the whole table -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the names of the statistic columns -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Median of every numeric column, per group or over the whole table -->
  <xs:complexType name="aggregate_median">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_median" group="aggregation"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to group by; none gives one row for the whole table -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the names of the statistic columns -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a column holding the same value in every row -->
  <xs:complexType name="add_label">
    <xs:annotation>
      <xs:appinfo>
        <function name="add_label" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The name of the new column -->
      <xs:element name="label" type="StaticStringPort"/>
      <!-- The value written in every row -->
      <xs:element name="value" type="StaticStringPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep only the given columns, in the given order -->
  <xs:complexType name="select_columns">
    <xs:annotation>
      <xs:appinfo>
        <function name="select_columns" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to keep -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Remove the given columns -->
  <xs:complexType name="drop_columns">
    <xs:annotation>
      <xs:appinfo>
        <function name="drop_columns" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to remove -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Give a column a new name -->
  <xs:complexType name="rename_column">
    <xs:annotation>
      <xs:appinfo>
        <function name="rename_column" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to rename -->
      <xs:element name="old_name" type="StaticColumnNamePort"/>
      <!-- The new name of the column -->
      <xs:element name="new_name" type="StaticStringPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Number of rows of a DataFrame -->
  <xs:complexType name="count_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="count_rows" group="rows"/>
        <output name="result" type="INTEGER"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows between two positions -->
  <xs:complexType name="slice_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="slice_rows" group="rows"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The position of the first row kept -->
      <xs:element name="start" type="StaticIntegerPort" minOccurs="0"/>
      <!-- The position after the last row kept -->
      <xs:element name="stop" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sort the rows by one or more columns -->
  <xs:complexType name="sort_values">
    <xs:annotation>
      <xs:appinfo>
        <function name="sort_values" group="rows"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns to sort by -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
      <!-- Sort in ascending order -->
      <xs:element name="ascending" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Draw a random sample of rows, by count or by fraction -->
  <xs:complexType name="sample_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="sample_rows" group="rows"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The number of rows to draw -->
      <xs:element name="n" type="StaticIntegerPort" minOccurs="0"/>
      <!-- The fraction of rows to draw -->
      <xs:element name="fraction" type="StaticFloatPort" minOccurs="0"/>
      <!-- The seed of the random generator, for a repeatable sample -->
      <xs:element name="seed" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add the Euclidean distance of each row's point to a reference point -->
  <xs:complexType name="calc_distance">
    <xs:annotation>
      <xs:appinfo>
        <function name="calc_distance" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column holding the x coordinate -->
      <xs:element name="x_col" type="StaticColumnNamePort"/>
      <!-- The column holding the y coordinate -->
      <xs:element name="y_col" type="StaticColumnNamePort"/>
      <!-- The x coordinate of the reference point -->
      <xs:element name="ref_x" type="StaticFloatPort"/>
      <!-- The y coordinate of the reference point -->
      <xs:element name="ref_y" type="StaticFloatPort"/>
      <!-- The name of the new distance column -->
      <xs:element name="target_col" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add the ratio of two columns -->
  <xs:complexType name="calc_ratio">
    <xs:annotation>
      <xs:appinfo>
        <function name="calc_ratio" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column divided -->
      <xs:element name="numerator_col" type="StaticColumnNamePort"/>
      <!-- The column divided by -->
      <xs:element name="denominator_col" type="StaticColumnNamePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Merge DataFrames side by side on key columns -->
  <xs:complexType name="join">
    <xs:annotation>
      <xs:appinfo>
        <function name="join" group="combine"/>
        <notes>Further DataFrames can be connected to input ports under any other name; they are merged after those of dfs.</notes>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The DataFrames to merge, in order -->
      <xs:element name="dfs" type="ConnectedDataFramePort" minOccurs="0" maxOccurs="unbounded"/>
      <!-- The key columns; none merges on the columns the inputs share -->
      <xs:element name="on" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- The kind of merge: inner, left, right or outer -->
      <xs:element name="how" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Stack DataFrames one under the other -->
  <xs:complexType name="union">
    <xs:annotation>
      <xs:appinfo>
        <function name="union" group="combine"/>
        <notes>Further DataFrames can be connected to input ports under any other name; they are stacked after those of dfs.</notes>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The DataFrames to stack, in order -->
      <xs:element name="dfs" type="ConnectedDataFramePort" minOccurs="0" maxOccurs="unbounded"/>
      <!-- Number the rows of the result anew -->
      <xs:element name="ignore_index" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Unpivot a DataFrame from wide to long format -->
  <xs:complexType name="melt">
    <xs:annotation>
      <xs:appinfo>
        <function name="melt" group="reshape"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The columns kept as identifiers -->
      <xs:element name="id_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- The columns unpivoted; none unpivots all others -->
      <xs:element name="value_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- The name of the column holding the former column names -->
      <xs:element name="var_name" type="StaticStringPort" minOccurs="0"/>
      <!-- The name of the column holding the values -->
      <xs:element name="value_name" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a column computed from a column and another column or a constant -->
  <xs:complexType name="arithmetic_op">
    <xs:annotation>
      <xs:appinfo>
        <function name="arithmetic_op" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The left operand column -->
      <xs:element name="left_column" type="StaticColumnNamePort"/>
      <!-- The right operand column -->
      <xs:element name="right_column" type="StaticColumnNamePort" minOccurs="0"/>
      <!-- The right operand as a constant -->
      <xs:element name="constant" type="StaticFloatPort" minOccurs="0"/>
      <!-- The operation: ADD, SUB, PROD or DIV -->
      <xs:element name="operator" type="StaticStringPort" minOccurs="0"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a normalised copy of a numeric column -->
  <xs:complexType name="normalize_column">
    <xs:annotation>
      <xs:appinfo>
        <function name="normalize_column" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to normalise -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The method: minmax or zscore -->
      <xs:element name="method" type="StaticStringPort" minOccurs="0"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a column that puts the values of a numeric column into bins -->
  <xs:complexType name="discretize">
    <xs:annotation>
      <xs:appinfo>
        <function name="discretize" group="columns"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column to discretise -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The number of bins -->
      <xs:element name="bins" type="StaticIntegerPort" minOccurs="0"/>
      <!-- The binning: uniform (equal widths) or quantile (equal counts) -->
      <xs:element name="strategy" type="StaticStringPort" minOccurs="0"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
      <!-- The labels of the bins -->
      <xs:element name="labels" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a calendar component of a date column -->
  <xs:complexType name="extract_date_part">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_date_part" group="time series"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The date column -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The component: YEAR, MONTH, DAY, DAY_OF_YEAR or WEEKDAY -->
      <xs:element name="part" type="StaticStringPort"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a rolling or cumulative statistic of a column -->
  <xs:complexType name="rolling_statistics">
    <xs:annotation>
      <xs:appinfo>
        <function name="rolling_statistics" group="time series"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column summarised -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The number of rows in each window -->
      <xs:element name="window_size" type="StaticIntegerPort" minOccurs="0"/>
      <!-- The statistic: MEAN, STD, MIN, MAX, SUM or CUMSUM -->
      <xs:element name="function" type="StaticStringPort" minOccurs="0"/>
      <!-- The columns whose groups are summarised separately -->
      <xs:element name="group_by" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a column shifted by a number of rows -->
  <xs:complexType name="lag_lead">
    <xs:annotation>
      <xs:appinfo>
        <function name="lag_lead" group="time series"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column shifted -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The shift in rows; positive for a lag, negative for a lead -->
      <xs:element name="periods" type="StaticIntegerPort" minOccurs="0"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a date column moved by a fixed amount of time -->
  <xs:complexType name="offset_datetime">
    <xs:annotation>
      <xs:appinfo>
        <function name="offset_datetime" group="time series"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The date column -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The amount of time added, in units -->
      <xs:element name="offset" type="StaticIntegerPort"/>
      <!-- The unit: YEARS, MONTHS, WEEKS, DAYS, HOURS, MINUTES or SECONDS -->
      <xs:element name="unit" type="StaticStringPort"/>
      <!-- The name of the new column -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Forecast a dated series with a random forest, with a median and a 5 to 95 percent band -->
  <xs:complexType name="forecast_time_series">
    <xs:annotation>
      <xs:appinfo>
        <function name="forecast_time_series" group="time series"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The date column -->
      <xs:element name="date_col" type="StaticColumnNamePort"/>
      <!-- The numeric column forecast -->
      <xs:element name="value_col" type="StaticColumnNamePort"/>
      <!-- The number of future steps -->
      <xs:element name="horizon" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Backtest on the last part of the series instead of forecasting -->
      <xs:element name="perform_split_test" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Turn a parsed JSON document into a table -->
  <xs:complexType name="flatten_json">
    <xs:annotation>
      <xs:appinfo>
        <function name="flatten_json" group="json"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedJsonPort"/>
      <!-- Dotted path of the part of the document to read -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
      <!-- Comma-separated names given to the columns -->
      <xs:element name="columns" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Node table of a graph held in a JSON document -->
  <xs:complexType name="extract_json_nodes">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_json_nodes" group="json"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedJsonPort"/>
      <!-- The layout of the graph: DEFAULT or CYTOSCAPE -->
      <xs:element name="flavor" type="StaticStringPort" minOccurs="0"/>
      <!-- Dotted path of the part of the document to read -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Edge table of a graph held in a JSON document -->
  <xs:complexType name="extract_json_edges">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_json_edges" group="json"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedJsonPort"/>
      <!-- The layout of the graph: DEFAULT or CYTOSCAPE -->
      <xs:element name="flavor" type="StaticStringPort" minOccurs="0"/>
      <!-- Dotted path of the part of the document to read -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add coordinates, country and ISO codes to place names -->
  <xs:complexType name="geocode_location">
    <xs:annotation>
      <xs:appinfo>
        <function name="geocode_location" group="geo"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column holding the place names -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The kind of places: country, city or unknown -->
      <xs:element name="scope" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add the contour of each country as GeoJSON text -->
  <xs:complexType name="get_country_contours">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_country_contours" group="geo"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column holding ISO 3166-1 alpha-3 country codes -->
      <xs:element name="column" type="StaticColumnNamePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Long table of label indicators from a column of free-text labels -->
  <xs:complexType name="nlp_binarize_labels_auto">
    <xs:annotation>
      <xs:appinfo>
        <function name="nlp_binarize_labels_auto" group="nlp"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column holding the labels -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The largest number of labels kept -->
      <xs:element name="max_labels" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Long table of label indicators, matching the labels onto given hints -->
  <xs:complexType name="nlp_binarize_labels_hinted">
    <xs:annotation>
      <xs:appinfo>
        <function name="nlp_binarize_labels_hinted" group="nlp"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The column holding the labels -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- The labels to match onto -->
      <xs:element name="hints" type="StaticListPort"/>
      <!-- The largest number of labels kept -->
      <xs:element name="max_labels" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Edge table of the hierarchy formed by a path of category columns -->
  <xs:complexType name="hierarchical_rollup">
    <xs:annotation>
      <xs:appinfo>
        <function name="hierarchical_rollup" group="hierarchy"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The input DataFrame -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The hierarchy's columns, from the top level down -->
      <xs:element name="path_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- The numeric column summed; none counts rows -->
      <xs:element name="value_column" type="StaticColumnNamePort" minOccurs="0"/>
      <!-- The identifier of the root -->
      <xs:element name="root_label" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Tidy tables found in the sheets of an Excel workbook -->
  <xs:complexType name="tidy_excel_data">
    <xs:annotation>
      <xs:appinfo>
        <function name="tidy_excel_data" group="excel"/>
        <notes>Returns a dict of tables keyed by sheet and table.</notes>
        <output name="result" type="DICT"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The path of the workbook -->
      <xs:element name="path_excel" type="StaticStringPort"/>
      <!-- What the workbook holds, to guide the table detection -->
      <xs:element name="file_context" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Table of the pixels of an image, one row per pixel -->
  <xs:complexType name="image_to_dataframe">
    <xs:annotation>
      <xs:appinfo>
        <function name="image_to_dataframe" group="image"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The image file (MetaImage or NumPy) -->
      <xs:element name="path" type="Image"/>
      <!-- The channel kept; none keeps all -->
      <xs:element name="channel" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep one channel of a pixel table -->
  <xs:complexType name="extract_channel">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_channel" group="image"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The pixel table -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- The channel kept -->
      <xs:element name="channel" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Table of the header entries of an image -->
  <xs:complexType name="image_metadata">
    <xs:annotation>
      <xs:appinfo>
        <function name="image_metadata" group="image"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The image file (MetaImage or NumPy) -->
      <xs:element name="path" type="Image"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Run a short piece of Python code on the connected DataFrames -->
  <xs:complexType name="execute_code">
    <xs:annotation>
      <xs:appinfo>
        <function name="execute_code" group="code"/>
        <notes>The connected DataFrames arrive as variables named after their input ports. The code is checked before it runs: imports of system modules and calls such as eval or open are refused.</notes>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The Python code; it leaves its output DataFrame in the variable result -->
      <xs:element name="code" type="StaticStringPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Stack the partitions of a partitioned dataset, marking each row with its partition -->
  <xs:complexType name="concat_partitions">
    <xs:annotation>
      <xs:appinfo>
        <function name="concat_partitions" group="partitions"/>
        <output name="result" type="DATAFRAME"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- The partitioned dataset (Semantic: PARTITIONED) -->
      <xs:element name="partitioned" type="ConnectedPartitionsPort"/>
    </xs:sequence>
  </xs:complexType>

</xs:schema>
"""
