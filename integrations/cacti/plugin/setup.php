<?php
// status-query's Cacti plugin "statusquery": works out the title of each new graph whose title
// names a data input field (|input_port|) once the graph is whole, whatever made it.
//
// Cacti caches a graph's title when it makes the graph, before the graph's data source and its
// input data exist, so |input_port| stays in the cached title, which graph lists and images show
// ("server1:|input_port| - Users"). Cacti's hook create_complete_graph_from_template runs for the
// console, add_graphs.php, a device template and Automation alike, after the data source is made:
// the title is worked out again there. Install and enable it with
//   php -r 'include "/usr/share/cacti/site/include/cli_check.php"; api_plugin_install("statusquery"); api_plugin_enable("statusquery");'
// (or Console > Configuration > Plugins). docs/cacti.md says more.

function plugin_statusquery_install() {
	api_plugin_register_hook('statusquery', 'create_complete_graph_from_template', 'statusquery_graph_made', 'setup.php');
}

function plugin_statusquery_uninstall() {
}

function plugin_statusquery_check_config() {
	return true;
}

function plugin_statusquery_upgrade() {
	return false;
}

function plugin_statusquery_version() {
	return parse_ini_file(__DIR__ . '/INFO', true)['info'];
}

// $graph: the new graph's id and graph_template_id; Cacti wants it back.
function statusquery_graph_made($graph) {
	$title = db_fetch_cell_prepared('SELECT title FROM graph_templates_graph WHERE local_graph_id = ?',
		array($graph['id']));

	if (stripos($title, '|input_') !== false) {
		update_graph_title_cache($graph['id']);
	}

	return $graph;
}
